#include "tests/support/http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>

namespace reelkite::testing {

namespace net = boost::asio;
namespace http = boost::beast::http;

std::string httpResult::header(const std::string& lowerName) const {
  const auto it = Headers.find(lowerName);
  return it == Headers.end() ? std::string{} : it->second;
}

httpResult exchange(std::uint16_t port, const std::string& rawRequest, bool head) {
  net::io_context io;
  net::ip::tcp::socket socket{io};
  socket.connect({net::ip::make_address("127.0.0.1"), port});
  net::write(socket, net::buffer(rawRequest));
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  parser.skip(head);
  http::read(socket, buffer, parser);
  httpResult out;
  const auto& res = parser.get();
  out.Status = res.result_int();
  for (const auto& field : res) {
    std::string name{field.name_string()};
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    out.Headers.emplace(name, std::string{field.value()});
  }
  out.Body = res.body();
  return out;
}

httpResult request(std::uint16_t port, const std::string& target,
                   const std::vector<std::pair<std::string, std::string>>& headers, const std::string& method) {
  std::string text = method + " " + target + " HTTP/1.1\r\n";
  const bool hasHost = std::any_of(headers.begin(), headers.end(), [](const auto& h) { return h.first == "Host"; });
  if (!hasHost) text += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  text += "Connection: close\r\n\r\n";
  return exchange(port, text, method == "HEAD");
}

}  // namespace reelkite::testing
