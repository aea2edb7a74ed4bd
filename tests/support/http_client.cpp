#include "tests/support/http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>
#include <stdexcept>

namespace reelkite::testing {

namespace net = boost::asio;
namespace http = boost::beast::http;

// A missing field and a field with an empty value both give an empty string; has() tells them
// apart.
std::string httpResult::header(const std::string& lowerName) const {
  const auto it = Headers.find(lowerName);
  return it == Headers.end() ? std::string{} : it->second;
}

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative char values.
std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

httpResult exchange(std::uint16_t port, const std::string& rawRequest, bool head) {
  net::io_context io;
  net::ip::tcp::socket socket{io};
  socket.connect({net::ip::make_address("127.0.0.1"), port});
  net::write(socket, net::buffer(rawRequest));
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Beast limits body sizes by default, so a large reply would fail to parse without this.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  // A reply to HEAD may announce a Content-Length yet carry no body; without the skip the read
  // would wait for bytes that never come.
  parser.skip(head);
  http::read(socket, buffer, parser);
  httpResult out;
  const auto& res = parser.get();
  out.Status = res.result_int();
  for (const auto& field : res) {
    // emplace keeps the first of several fields with one name: of two Set-Cookie fields, only the
    // first one's value is stored.
    out.Headers.emplace(lowerCase(std::string{field.name_string()}), std::string{field.value()});
  }
  out.Body = res.body();
  return out;
}

httpResult request(std::uint16_t port, const std::string& target,
                   const std::vector<std::pair<std::string, std::string>>& headers, const std::string& method) {
  std::string text = method + " " + target + " HTTP/1.1\r\n";
  // The name is compared exactly, so only the spelling "Host" suppresses the default one.
  const bool hasHost = std::any_of(headers.begin(), headers.end(), [](const auto& h) { return h.first == "Host"; });
  if (!hasHost) text += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  text += "Connection: close\r\n\r\n";
  return exchange(port, text, method == "HEAD");
}

struct httpConnection::impl {
  explicit impl(std::chrono::seconds patience) : Patience(patience) {}

  // Runs one asynchronous read to its end, or throws once patience runs out.
  template <class Start>
  bool run(Start start) {
    // The handler writes to this local by reference, so run must not leave while the read is still
    // pending.
    bool finished = false;
    start([this, &finished](boost::system::error_code ec, std::size_t) {
      Error = ec;
      finished = true;
    });
    // An io_context that has run out of work stays stopped, and a second run would return at once
    // without this restart.
    Io.restart();
    Io.run_for(Patience);
    if (!finished) {
      boost::system::error_code ignored;
      // Closing the socket cancels the read, and the second run lets its handler finish while the
      // local flag still exists.
      Socket.close(ignored);
      Io.restart();
      Io.run();
      throw std::runtime_error("no answer from the server within " + std::to_string(Patience.count()) + " s");
    }
    return !Error;
  }

  std::chrono::seconds Patience;
  net::io_context Io;
  // Declared after Io, which it is built on, so that it is also destroyed before it.
  net::ip::tcp::socket Socket{Io};
  // Outlives each parser: bytes read beyond one reply stay here and begin the next.
  boost::beast::flat_buffer Buffer;
  std::optional<http::response_parser<http::string_body>> Parser;
  boost::system::error_code Error;
};

httpConnection::httpConnection(std::uint16_t port, std::chrono::seconds patience)
    : Impl(std::make_unique<impl>(patience)) {
  Impl->Socket.connect({net::ip::make_address("127.0.0.1"), port});
}

// Defined here because unique_ptr can delete impl only where that type is complete.
httpConnection::~httpConnection() = default;

void httpConnection::send(const std::string& rawRequest) { net::write(Impl->Socket, net::buffer(rawRequest)); }

bool httpConnection::readHeader(bool head) {
  // A parser handles one message, so each reply gets a new one and the previous reply's result is
  // gone.
  auto& parser = Impl->Parser.emplace();
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  parser.skip(head);
  return Impl->run([&](auto done) { http::async_read_header(Impl->Socket, Impl->Buffer, parser, done); });
}

bool httpConnection::readBody(std::size_t n) {
  auto& parser = *Impl->Parser;
  // n counts the whole body so far, not new bytes: after readBody(10), readBody(20) needs at most
  // ten more. Each pass has the full patience to itself.
  while (!parser.is_done() && parser.get().body().size() < n) {
    if (!Impl->run([&](auto done) { http::async_read_some(Impl->Socket, Impl->Buffer, parser, done); })) {
      return false;
    }
  }
  return true;
}

bool httpConnection::readRest() {
  auto& parser = *Impl->Parser;
  if (parser.is_done()) return true;
  return Impl->run([&](auto done) { http::async_read(Impl->Socket, Impl->Buffer, parser, done); });
}

bool httpConnection::endedBetweenReplies() const {
  // Beast reports end_of_stream when the connection ends before a message has begun; the buffer
  // check rules out leftover bytes that formed no reply.
  return Impl->Error == http::error::end_of_stream && Impl->Buffer.size() == 0;
}

std::string httpConnection::error() const { return Impl->Error.message(); }

httpResult httpConnection::result() const {
  httpResult out;
  // Before the first readHeader there is no reply, and the result has status 0.
  if (!Impl->Parser) return out;
  const auto& res = Impl->Parser->get();
  out.Status = res.result_int();
  for (const auto& field : res) {
    out.Headers.emplace(lowerCase(std::string{field.name_string()}), std::string{field.value()});
  }
  out.Body = res.body();
  return out;
}

void httpConnection::close() {
  boost::system::error_code ignored;
  Impl->Socket.close(ignored);
}

}  // namespace reelkite::testing
