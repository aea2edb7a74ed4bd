#pragma once
// Small text rules shared by the handlers: ASCII classes and case, Unicode
// white space, percent-encoding, query decoding and UTF-8 checks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace reelkite {

inline bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isAsciiAlnum(char c) { return isAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
/// C0 controls and DEL.
inline bool isAsciiControl(char32_t c) { return c < 0x20 || c == 0x7F; }
/// The hex digit of the low four bits of v, lower-case unless upper is asked for.
inline char hexDigit(unsigned v, bool upper = false) {
  return (upper ? "0123456789ABCDEF" : "0123456789abcdef")[v & 0xF];
}

/// Whether any byte of the text is a C0 control or DEL.
bool hasAsciiControl(std::string_view text);

/// The letter lower-cased when it is an ASCII capital; any other byte as it is.
inline char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string asciiLower(std::string_view text);

/// The text without leading and trailing Unicode White_Space characters.
std::string_view trimSpace(std::string_view text);

/// True for Unicode White_Space code points.
bool isUnicodeSpace(char32_t c);

/// Decodes one UTF-8 character at text[i]: returns the code point and sets
/// length; an invalid byte gives nullopt with length 1.
std::optional<char32_t> decodeUtf8(std::string_view text, std::size_t i, std::size_t& length);

/// Percent-encoding with upper-case hex digits: ASCII letters, digits and
/// the characters in kept stay as they are; with blankAsPlus a blank becomes "+".
std::string percentEncode(std::string_view text, std::string_view kept, bool blankAsPlus);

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
