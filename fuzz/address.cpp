// The relay's address test: whatever address the browser sends, a handle
// comes back only for https on an allowed host, stripped of credentials.

#include "fuzz/support.h"
#include "relay/relay.h"

namespace {

const std::vector<std::string>& suffixes() {
  static const std::vector<std::string> shipped = reelkite::serviceHosts{}.RelaySuffixes;
  return shipped;
}

bool referenceAllowed(std::string_view host) {
  std::string lowered;
  for (const char c : host) lowered.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c);
  for (const std::string& suffix : suffixes()) {
    if (lowered.ends_with(suffix)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace reelkite;
  const std::string_view address = fuzz::asText(data, size);
  FUZZ_CHECK(hostAllowed(address, suffixes()) == referenceAllowed(address));

  const curlUrl url = allowedAddress(address, suffixes());
  if (!url) return 0;
  FUZZ_CHECK(urlPart(url.get(), CURLUPART_SCHEME) == "https");
  const auto host = urlPart(url.get(), CURLUPART_HOST);
  FUZZ_CHECK(host && hostAllowed(*host, suffixes()));
  FUZZ_CHECK(!urlPart(url.get(), CURLUPART_USER));
  FUZZ_CHECK(!urlPart(url.get(), CURLUPART_PASSWORD));
  FUZZ_CHECK(!urlPart(url.get(), CURLUPART_OPTIONS));
  FUZZ_CHECK(!urlPart(url.get(), CURLUPART_FRAGMENT));
  // The whole address is what a failure message names.
  const auto whole = urlPart(url.get(), CURLUPART_URL);
  FUZZ_CHECK(whole && whole->starts_with("https://"));
  return 0;
}
