// Query decoding and the small text rules under it: percent-decoding, the
// query reader, whole numbers, trimming and the UTF-8 reader.
//
// Input: a key, a line feed, then the text the rules are applied to.

#include <charconv>

#include "fuzz/support.h"
#include "http/text.h"
#include "resolve/service.h"

namespace {

using namespace reelkite;

void checkDecoding(std::string_view text) {
  for (const bool plus : {false, true}) {
    if (const auto decoded = percentDecode(text, plus)) {
      FUZZ_CHECK(decoded->size() <= text.size());
      if (!plus && text.find('%') == std::string_view::npos) FUZZ_CHECK(*decoded == text);
    } else {
      FUZZ_CHECK(text.find('%') != std::string_view::npos);
    }
  }
  // What the program encodes, it reads back.
  FUZZ_CHECK(percentDecode(formEncode(text), true) == text);
}

void checkQuery(std::string_view query, std::string_view key) {
  const auto found = findQueryValue(query, key);
  FUZZ_CHECK(queryValue(query, key) == found.value_or(std::string{}));
  if (found) FUZZ_CHECK(found->size() <= query.size());
  // A pair the program wrote is found again, behind whatever came before.
  const std::string pair = formEncode(key) + "=" + formEncode(query);
  FUZZ_CHECK(findQueryValue(pair, key) == query);
  const queryMap map{{std::string{key}, {std::string{query}}}};
  FUZZ_CHECK(encodeQuery(map) == pair);
  if (!found) FUZZ_CHECK(findQueryValue(std::string{query} + "&" + pair, key) == query);
}

void checkNumber(std::string_view text) {
  // The reference: an optional sign, then digits only, in range.
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  std::optional<std::int64_t> want;
  bool plain = !digits.empty();
  for (std::size_t i = 0; i < digits.size(); ++i) {
    const char c = digits[i];
    if (!(c >= '0' && c <= '9') && !(i == 0 && c == '-' && text[0] != '+')) plain = false;
  }
  if (plain) {
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec == std::errc{} && end == digits.data() + digits.size()) want = n;
  }
  FUZZ_CHECK(parseInt64(text) == want);
}

void checkUtf8Reader(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::size_t length = 0;
    const auto code = decodeUtf8(text, i, length);
    FUZZ_CHECK(length >= 1 && length <= 4 && i + length <= text.size());
    const fuzz::utf8Char want = fuzz::readUtf8(text, i);
    FUZZ_CHECK(code == want.Code && length == want.Length);
    if (code) FUZZ_CHECK(isUnicodeSpace(*code) == fuzz::whiteSpace(*code));
  }
}

// Whether text is made of white space characters only.
bool allSpace(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const fuzz::utf8Char c = fuzz::readUtf8(text, i);
    if (!c.Code || !fuzz::whiteSpace(*c.Code)) return false;
    i += c.Length;
  }
  return true;
}

void checkTrim(std::string_view text) {
  const std::string_view trimmed = trimSpace(text);
  FUZZ_CHECK(fuzz::within(trimmed, text));
  const std::size_t begin = static_cast<std::size_t>(trimmed.data() - text.data());
  FUZZ_CHECK(allSpace(text.substr(0, begin)));
  FUZZ_CHECK(allSpace(text.substr(begin + trimmed.size())));
  if (trimmed.empty()) return;
  // Neither the first nor the last character left is white space.
  std::optional<char32_t> first, last;
  for (std::size_t i = 0; i < trimmed.size();) {
    const fuzz::utf8Char c = fuzz::readUtf8(trimmed, i);
    if (i == 0) first = c.Code;
    last = c.Code;
    i += c.Length;
  }
  FUZZ_CHECK(!first || !fuzz::whiteSpace(*first));
  FUZZ_CHECK(!last || !fuzz::whiteSpace(*last));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::asText(data, size);
  auto [key, text] = fuzz::splitAt(input, '\n');
  if (text.empty() && input.find('\n') == std::string_view::npos) text = input, key = "p";
  checkDecoding(text);
  checkQuery(text, key);
  checkNumber(text);
  checkNumber(key);
  checkUtf8Reader(input);
  checkTrim(input);
  return 0;
}
