// The GOAWAY line of libcurl's commentary, whose last stream comes from the
// server: it decides whether a request goes once more.

#include <string>

#include "fuzz/support.h"
#include "libcurl/connections.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = fuzz::asText(data, size);
  const auto last = reelkite::goAwayLastStream(line);
  if (!last) return 0;
  FUZZ_CHECK(*last >= 0 && *last <= 0x7fffffff);
  FUZZ_CHECK(line.find("GOAWAY, error=") != std::string_view::npos);
  FUZZ_CHECK(line.find("last_stream=" + std::to_string(*last)) != std::string_view::npos ||
             line.find("last_stream=0") != std::string_view::npos);
  return 0;
}
