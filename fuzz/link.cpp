// Link recognition on any pasted text: the video id finders, the short link
// finder and the page number.

#include <algorithm>

#include "fuzz/support.h"
#include "http/text.h"
#include "resolve/link.h"

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }
bool alnum(char c) { return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Tests what the finders return, not whether they find: an empty result passes. A result must lie
// inside text, which also makes the pointer subtraction below valid.
void check(std::string_view text) {
  using namespace reelkite;
  if (const auto bvid = findBvid(text)) {
    FUZZ_CHECK(fuzz::within(*bvid, text));
    FUZZ_CHECK(bvid->size() == 12 && bvid->starts_with("BV"));
    FUZZ_CHECK(std::all_of(bvid->begin() + 2, bvid->end(), alnum));
  }
  if (const auto aid = findAid(text)) {
    FUZZ_CHECK(fuzz::within(*aid, text));
    FUZZ_CHECK(!aid->empty() && std::all_of(aid->begin(), aid->end(), digit));
    const std::size_t at = static_cast<std::size_t>(aid->data() - text.data());
    // For "av170001" the digits start at 2, so the letters at 0 and 1 are tested; at >= 2 comes
    // first because at - 2 would wrap.
    FUZZ_CHECK(at >= 2 && lower(text[at - 2]) == 'a' && lower(text[at - 1]) == 'v');
  }
  if (const auto link = findShortLink(text, "b23.tv")) {
    FUZZ_CHECK(fuzz::within(*link, text));
    const std::string_view prefix = link->starts_with("https") ? "https://b23.tv/" : "http://b23.tv/";
    // The size test demands at least one character after the final slash.
    FUZZ_CHECK(link->starts_with(prefix) && link->size() > prefix.size());
  }
  // Text that names no page must still give 1 or more.
  FUZZ_CHECK(pageNumber(text) >= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  check(text);
  // The pasted text is trimmed before it is read.
  check(reelkite::trimSpace(text));
  return 0;
}
