// What the server reads from a request before any handler runs: the host
// it is addressed to and the path and query of its target.
//
// Input: the request target, a NUL byte, then the Host header's value.

#include "http/request.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace reelkite;
  const auto [target, hostHeader] = fuzz::splitAt(fuzz::asText(data, size), '\0');
  request req{http::verb::get, target, 11};
  req.set(http::field::host, hostHeader);
  // The fields keep the value without its surrounding blanks.
  const std::string_view storedTarget = req.target();
  const std::string_view storedHost = req[http::field::host];

  const std::string host = requestHostPort(req);
  FUZZ_CHECK(host == storedHost || storedTarget.find(host) != std::string_view::npos);
  const std::string_view bare = hostOfHostPort(host);
  FUZZ_CHECK(bare.empty() || fuzz::within(bare, host));
  if (host.find(':') == std::string::npos) FUZZ_CHECK(bare == host);

  const std::string path = requestPath(req);
  FUZZ_CHECK(!path.empty());
  const std::string_view query = requestQuery(req);
  FUZZ_CHECK(query.empty() || fuzz::within(query, storedTarget));
  if (!storedTarget.empty() && storedTarget[0] == '/') {
    const std::size_t question = storedTarget.find('?');
    FUZZ_CHECK(query == (question == std::string_view::npos ? std::string_view{} : storedTarget.substr(question + 1)));
  }
  return 0;
}
