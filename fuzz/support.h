#pragma once
// What the fuzz targets share: the check that ends a run, and a UTF-8
// reader of their own to hold the program's against.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// A broken rule aborts, so that the fuzzer keeps the input that broke it.
#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fuzz {

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

/// Whether part lies inside whole (a view into the same bytes).
inline bool within(std::string_view part, std::string_view whole) {
  const std::less_equal<const char*> le;
  return le(whole.data(), part.data()) && le(part.data() + part.size(), whole.data() + whole.size());
}

/// Splits text at the first occurrence of sep; the rest is empty without one.
inline std::pair<std::string_view, std::string_view> splitAt(std::string_view text, char sep) {
  const std::size_t at = text.find(sep);
  if (at == std::string_view::npos) return {text, {}};
  return {text.substr(0, at), text.substr(at + 1)};
}

struct utf8Char {
  std::optional<char32_t> Code;  // empty for an invalid byte
  std::size_t Length;            // 1 for an invalid byte
};

/// The well-formed byte sequences of the Unicode standard (Table 3-7),
/// written out range by range.
inline utf8Char readUtf8(std::string_view text, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const auto in = [&](std::size_t k, unsigned lo, unsigned hi) {
    return k < text.size() && at(k) >= lo && at(k) <= hi;
  };
  const unsigned b = at(i);
  if (b <= 0x7F) return {b, 1};
  if (b >= 0xC2 && b <= 0xDF && in(i + 1, 0x80, 0xBF)) {
    return {((b & 0x1F) << 6) | (at(i + 1) & 0x3F), 2};
  }
  bool three = false;
  if (b == 0xE0) three = in(i + 1, 0xA0, 0xBF) && in(i + 2, 0x80, 0xBF);
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) three = in(i + 1, 0x80, 0xBF) && in(i + 2, 0x80, 0xBF);
  if (b == 0xED) three = in(i + 1, 0x80, 0x9F) && in(i + 2, 0x80, 0xBF);
  if (three) return {((b & 0x0F) << 12) | ((at(i + 1) & 0x3F) << 6) | (at(i + 2) & 0x3F), 3};
  bool four = false;
  if (b == 0xF0) four = in(i + 1, 0x90, 0xBF);
  if (b >= 0xF1 && b <= 0xF3) four = in(i + 1, 0x80, 0xBF);
  if (b == 0xF4) four = in(i + 1, 0x80, 0x8F);
  if (four && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF)) {
    return {((b & 0x07) << 18) | ((at(i + 1) & 0x3F) << 12) | ((at(i + 2) & 0x3F) << 6) | (at(i + 3) & 0x3F), 4};
  }
  return {std::nullopt, 1};
}

inline bool validUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const utf8Char c = readUtf8(text, i);
    if (!c.Code) return false;
    i += c.Length;
  }
  return true;
}

/// The text with each byte that starts no well-formed sequence turned into U+FFFD.
inline std::string replaceInvalid(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const utf8Char c = readUtf8(text, i);
    if (c.Code) {
      out.append(text.substr(i, c.Length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += c.Length;
  }
  return out;
}

/// Unicode's White_Space property.
inline bool whiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace fuzz
