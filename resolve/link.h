#pragma once
// Link recognition: what video and page a pasted text names.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "resolve/service.h"

namespace reelkite {

/// First "BV" followed by ten ASCII letters or digits, anywhere in the text.
std::optional<std::string_view> findBvid(std::string_view text);
/// Digits of the first "av" (any case) at a word boundary followed by digits.
std::optional<std::string_view> findAid(std::string_view text);
/// First http(s)://<host>/ followed by word characters, as far as they go.
std::optional<std::string_view> findShortLink(std::string_view text, std::string_view host);

/// The page number the text asks for with "p", 1 when it asks for none or
/// for no valid page, or when the text is no address.
std::int64_t pageNumber(std::string_view text);

struct linkTarget {
  queryMap Query;  // "bvid" or "aid"
  std::int64_t Page = 1;
};

/// Trims the text, follows a short link once, and finds the video and page.
/// Throws userError when the text names no video.
linkTarget parseInput(const apiClient& client, std::string_view text);

}  // namespace reelkite
