#pragma once
// Small text rules shared by the handlers: Unicode white space, query
// decoding and UTF-8 checks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace reelkite {

/// The text without leading and trailing Unicode White_Space characters.
std::string_view trimSpace(std::string_view text);

/// True for Unicode White_Space code points.
bool isUnicodeSpace(char32_t c);

/// Decodes one UTF-8 character at text[i]: returns the code point and sets
/// length; an invalid byte gives nullopt with length 1.
std::optional<char32_t> decodeUtf8(std::string_view text, std::size_t i, std::size_t& length);

/// Percent-decoding; with plusIsSpace a "+" reads as a blank. Returns
/// nullopt on a bad escape.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace);

/// First value of key in a raw query string, read with form decoding: pairs
/// split at "&", a pair holding ";" or a bad escape is skipped, "+" is a blank.
/// Empty when the key is absent.
std::string queryValue(std::string_view rawQuery, std::string_view key);

/// Same as queryValue but tells an absent key apart.
std::optional<std::string> findQueryValue(std::string_view rawQuery, std::string_view key);

/// Whole decimal number with optional sign that fits 64 bits.
std::optional<std::int64_t> parseInt64(std::string_view text);

}  // namespace reelkite
