/*
 * Holds the byte and character rules for text that arrives or leaves over HTTP. trimSpace rests on
 * decodeUtf8 and isUnicodeSpace, and queryValue on findQueryValue, which decodes names and values
 * with percentDecode. The functions share no state, and the parsers report bad input as nullopt
 * instead of throwing.
 */
#include "http/text.h"

#include <limits>

namespace reelkite {

// Takes a code point, not a byte: 0x85 and 0xA0 also occur as continuation bytes inside other
// UTF-8 characters.
bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

// i must lie inside the text. length stays 1 until the whole sequence has passed, so a caller can
// step over a bad byte and try the next. E2 82 AC starts with c = 2, grows to 0x82 and then to
// 0x20AC, with length 3.
std::optional<char32_t> decodeUtf8(std::string_view text, std::size_t i, std::size_t& length) {
  length = 1;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return b0;
  std::size_t need;
  char32_t c;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, c = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (i + need >= text.size()) return std::nullopt;
  for (std::size_t k = 1; k <= need; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (b & 0x3F);
  }
  // The lead byte alone cannot rule these out: E0 80 80 is an overlong zero, ED A0 80 the
  // surrogate 0xD800, and F4 90 80 80 would be 0x110000.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  length = need + 1;
  return c;
}

std::string_view trimSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length;
    const auto c = decodeUtf8(text, begin, length);
    if (!c || !isUnicodeSpace(*c)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character (at most four bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t length;
    const auto c = decodeUtf8(text, start, length);
    // The decoded character must reach exactly to end. In "a", blank, 0x80 the step back lands on
    // the blank, but its length of 1 does not cover the stray byte, so trimming stops.
    if (!c || start + length != end || !isUnicodeSpace(*c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool hasAsciiControl(std::string_view text) {
  for (const char c : text) {
    if (isAsciiControl(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

std::string asciiLower(std::string_view text) {
  std::string out{text};
  for (char& c : out) c = asciiLower(c);
  return out;
}

// Works byte by byte, so a two-byte character such as C3 A9 becomes "%C3%A9". kept is looked at
// first: a blank listed there stays a blank even with blankAsPlus.
std::string percentEncode(std::string_view text, std::string_view kept, bool blankAsPlus) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (isAsciiAlnum(ch) || kept.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else if (c == ' ' && blankAsPlus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hexDigit(c >> 4, true));
      out.push_back(hexDigit(c, true));
    }
  }
  return out;
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// "%41" gives 4 * 16 + 1 = 65, the letter A. Decoding is done once, so "%2541" becomes "%41". The
// result may hold zero bytes or invalid UTF-8.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hexValue(text[i + 1]);
      const int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// key is compared with the decoded name. For key "a", the query "a=1;b=2&a=%zz&a=3" gives "3", and
// a pair "a" without "=" gives an empty value, not nullopt.
std::optional<std::string> findQueryValue(std::string_view rawQuery, std::string_view key) {
  while (!rawQuery.empty()) {
    const std::size_t amp = rawQuery.find('&');
    const std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t eq = pair.find('=');
    const auto name = percentDecode(pair.substr(0, eq), true);
    if (!name || *name != key) continue;
    auto value = percentDecode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    if (value) return value;  // a pair with a bad escape is skipped
  }
  return std::nullopt;
}

std::string queryValue(std::string_view rawQuery, std::string_view key) {
  return findQueryValue(rawQuery, key).value_or(std::string{});
}

std::optional<std::int64_t> parseInt64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Refuses empty text and a lone sign.
  if (text.empty()) return std::nullopt;
  // Accumulate as a negative number so that the minimum fits.
  std::int64_t value = 0;
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tests before multiplying, since signed overflow is undefined. Division rounds toward zero,
    // which makes the bound exact: at -922337203685477580 a next digit 8 still fits and gives the
    // minimum, while 9 is refused.
    if (value < (min + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so 9223372036854775808 without a minus sign is
    // refused.
    if (value == min) return std::nullopt;
    return -value;
  }
  return value;
}

}  // namespace reelkite
