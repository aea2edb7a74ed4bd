// The download's file name: the cleaning of what the browser asks for, and
// its percent-encoding for the filename* parameter.

#include <algorithm>

#include "fuzz/support.h"
#include "http/text.h"
#include "relay/relay.h"

namespace {

// Percent is allowed because it opens an escape; bytes of 0x80 and above match nothing here and
// must arrive escaped.
bool headerSafe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view{"-._~$&+:=@%"}.find(c) != std::string_view::npos;
}

void checkEncoding(std::string_view name) {
  const std::string encoded = reelkite::encodeName(name);
  FUZZ_CHECK(std::all_of(encoded.begin(), encoded.end(), headerSafe));
  // false keeps a plus as a plus, since headerSafe lets one through unescaped. A failed decode
  // holds no value and so fails too.
  FUZZ_CHECK(reelkite::percentDecode(encoded, false) == name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name = fuzz::asText(data, size);
  const std::string cleaned = reelkite::cleanName(name);
  // Comes first because front and back below need a non-empty string.
  FUZZ_CHECK(!cleaned.empty());
  FUZZ_CHECK(cleaned.find_first_of(std::string_view{"\\/:*?\"<>|\r\n"}) == std::string::npos);
  FUZZ_CHECK(cleaned.front() != ' ' && cleaned.back() != ' ');
  checkEncoding(cleaned);
  // The raw name is encoded too, so the round trip also covers characters that a cleaned name
  // cannot hold.
  checkEncoding(name);
  return 0;
}
