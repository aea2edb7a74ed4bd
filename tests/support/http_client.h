#pragma once
// A plain HTTP/1.1 client for talking to the program's server over a real
// socket, with full control of the request bytes.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace reelkite::testing {

struct httpResult {
  unsigned Status = 0;
  std::map<std::string, std::string> Headers;  // lower-cased names
  std::string Body;
  bool has(const std::string& lowerName) const { return Headers.count(lowerName) != 0; }
  std::string header(const std::string& lowerName) const;
};

/// Sends the raw request text and reads one reply. A HEAD request's reply is
/// read without a body. Fails the test (via exception) on a dropped connection.
httpResult exchange(std::uint16_t port, const std::string& rawRequest, bool head = false);

/// A GET (or other method) with Host 127.0.0.1:<port> unless a Host is given.
httpResult request(std::uint16_t port, const std::string& target,
                   const std::vector<std::pair<std::string, std::string>>& headers = {},
                   const std::string& method = "GET");

}  // namespace reelkite::testing
