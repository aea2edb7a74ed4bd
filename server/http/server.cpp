#include "server/http/server.h"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace reelkite {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// A pasted text of a few megabytes still fits in a request line.
constexpr std::uint32_t headerLimit = 8 * 1024 * 1024;
// Nothing reads request bodies; they are taken in only to keep the connection in step.
constexpr std::uint64_t bodyLimit = 1024 * 1024;

}  // namespace

handler routeTable(std::vector<route> routes) {
  return [routes = std::move(routes)](reply& w, const request& req) {
    const std::string path = requestPath(req);
    const route* fallback = nullptr;
    for (const route& r : routes) {
      if (r.Path == "/") {
        fallback = &r;
      } else if (r.Path == path) {
        return r.Handle(w, req);
      }
    }
    if (fallback) return fallback->Handle(w, req);
    errorReply(w, 404, "404 page not found");
  };
}

handler localOnly(handler guarded) {
  return [guarded = std::move(guarded)](reply& w, const request& req) {
    const std::string hostport = requestHostPort(req);
    const std::string_view host = hostOfHostPort(hostport);
    if (host != "127.0.0.1" && host != "localhost") return errorReply(w, 403, "forbidden");
    guarded(w, req);
  };
}

tcp::acceptor listen(net::io_context& io, std::string_view address, unsigned short port) {
  const tcp::endpoint endpoint{net::ip::make_address(address), port};
  tcp::acceptor acceptor{io};
  acceptor.open(endpoint.protocol());
#ifndef _WIN32
  // On Windows this option would let another program take the port from us.
  acceptor.set_option(tcp::acceptor::reuse_address(true));
#endif
  acceptor.bind(endpoint);
  acceptor.listen(net::socket_base::max_listen_connections);
  return acceptor;
}

namespace {

// Requests the server refuses before any handler sees them. The client may
// still be sending the rest of its request: closing with that unread would
// reset the connection and lose the answer, so the input is read to its end
// (up to a bound) after our side is shut.
void refuse(tcp::socket& socket, unsigned status, std::string_view message) {
  request req;
  req.version(11);
  req.keep_alive(false);
  reply w{socket, req};
  w.set("Connection", "close");
  errorReply(w, status, message);
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 64 * 1024> sink;
  for (std::size_t drained = 0; !ec && drained < 64 * 1024 * 1024;) {
    drained += socket.read_some(net::buffer(sink), ec);
  }
}

// What to answer a request that could not be read, if anything.
std::optional<std::pair<unsigned, std::string_view>> refusal(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) return std::pair{431u, "431 Request Header Fields Too Large"};
  if (ec == http::error::body_limit) return std::pair{413u, "413 Request Entity Too Large"};
  if (ec == http::error::partial_message) return std::nullopt;  // the peer went away
  if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
    return std::pair{400u, "400 Bad Request"};
  }
  return std::nullopt;
}

}  // namespace

void serveConnection(tcp::socket socket, const handler& handle) {
  // A reply is written as its header and then its body: without this, Nagle
  // and the browser's delayed ACK would hold the body back.
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(headerLimit);
    parser.body_limit(bodyLimit);
    boost::system::error_code ec;
    try {
      http::read(socket, buffer, parser, ec);
    } catch (const std::length_error&) {
      // A single field longer than the 64 KiB a header field can hold,
      // though the header as a whole is within its limit.
      ec = http::error::header_limit;
    }
    if (ec == http::error::end_of_stream || ec == net::error::eof) break;
    if (ec) {
      if (const auto r = refusal(ec)) refuse(socket, r->first, r->second);
      break;
    }
    const request& req = parser.get();
    if (req.version() >= 11 && req.count(http::field::host) != 1) {
      refuse(socket, 400,
             req.count(http::field::host) ? "Bad Request: too many Host headers"
                                          : "Bad Request: missing required Host header");
      break;
    }
    reply w{socket, req};
    try {
      handle(w, req);
    } catch (const std::exception&) {
      // A handler's fault or a limit nobody foresaw. Mid-reply, the
      // connection can no longer be trusted to be in step: it is closed.
      if (!w.started()) {
        w.closeAfter();
        errorReply(w, 500, "500 Internal Server Error");
      }
      break;
    }
    if (!w.started()) w.send(200);
    if (!w.reusable()) break;
  }
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

namespace {

bool temporary(const boost::system::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         ec == net::error::connection_aborted || ec == net::error::interrupted || ec == net::error::try_again ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

std::string serve(tcp::acceptor& acceptor, handler handle, const std::function<void(const std::string&)>& trouble) {
  const auto shared = std::make_shared<const handler>(std::move(handle));
  std::chrono::milliseconds pause{0};
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = acceptor.accept(ec);
    if (ec) {
      if (!temporary(ec)) return ec.message();
      pause = pause.count() == 0 ? std::chrono::milliseconds(5) : std::min(pause * 2, std::chrono::milliseconds(1000));
      trouble("http: Accept error: " + ec.message() + "; retrying in " + std::to_string(pause.count()) + "ms");
      std::this_thread::sleep_for(pause);
      continue;
    }
    pause = std::chrono::milliseconds(0);
    try {
      std::thread([socket = std::move(socket), shared]() mutable noexcept {
        try {
          serveConnection(std::move(socket), *shared);
        } catch (...) {
          // Only this connection is lost (its socket closes on the way out).
        }
      }).detach();
    } catch (const std::exception&) {
      // No thread to be had, or no memory to start one: this connection is
      // closed unserved, and the ones already running carry on.
    }
  }
}

}  // namespace reelkite
