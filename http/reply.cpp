/*
 * Writes one HTTP response to a socket, either whole through send or in pieces through start,
 * write and finish. Both ways pass through writeHeader, which sets Started, and a reply that has
 * started refuses a second header. Remaining counts down a body of announced length, while Chunked
 * marks one that finish has to end. Complete and Failed record how the body went, and reusable
 * reads them to decide whether the connection can carry another request.
 */
#include "http/reply.h"

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/chunk_encode.hpp>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "http/json.h"
#include "http/socket.h"

namespace reelkite {

namespace net = boost::asio;

namespace {

// All of the buffers, each write_some as large as the socket takes:
// net::write would split them into system calls of 64 KiB at most.
template <class Buffers>
void writeWhole(net::ip::tcp::socket& socket, const Buffers& buffers, boost::system::error_code& ec) {
  // Tracks what is still unsent: if the socket takes 100 of 300 bytes, consume(100) leaves 200 for
  // the next round.
  boost::beast::buffers_suffix<Buffers> rest{buffers};
  while (boost::beast::buffer_bytes(rest) > 0) {
    rest.consume(socket.write_some(rest, ec));
    if (ec) return;
  }
}

// RFC 9110 IMF-fixdate of the current time.
std::string httpDate() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &now);
#else
  gmtime_r(&now, &utc);
#endif
  char text[64];
  // %a and %b follow the C locale, which must stay "C" for the English day and month names HTTP
  // requires.
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

// Replies with a 1xx, 204 or 304 status end at their header, so a body would be read as the start
// of the next reply.
bool bodyAllowed(unsigned status) { return status >= 200 && status != 204 && status != 304; }

}  // namespace

// Socket and Request are kept as references, so both must outlive the reply. KeepAlive starts from
// what the request allows and is later only lowered.
reply::reply(net::ip::tcp::socket& socket, const request& req)
    : Socket(socket), Request(req), HeadOnly(req.method() == http::verb::head), KeepAlive(req.keep_alive()) {}

void reply::set(std::string_view name, std::string_view value) { Fields.set(name, value); }

void reply::erase(std::string_view name) { Fields.erase(name); }

// Moves the header out, so fields set afterwards never reach the client. The version is set before
// keep_alive, which depends on it: HTTP/1.1 must say "close", HTTP/1.0 must say "keep-alive".
// Started is set even when the write fails, since part of the header may be out.
bool reply::writeHeader(http::response_header<>& header) {
  http::response<http::empty_body> res{std::move(header)};
  res.version(Request.version());
  res.set(http::field::date, httpDate());
  res.keep_alive(KeepAlive);
  http::response_serializer<http::empty_body> sr{res};
  boost::system::error_code ec;
  http::write_header(Socket, sr, ec);
  Started = true;
  if (ec) Failed = true;
  return !ec;
}

void reply::send(unsigned status, std::string_view body) {
  if (Started) return;
  Fields.result(status);
  if (bodyAllowed(status)) {
    // Set for HEAD too: the client learns the size that a GET would have brought.
    Fields.set(http::field::content_length, std::to_string(body.size()));
  } else {
    Fields.erase(http::field::content_length);
    body = {};
  }
  if (!writeHeader(Fields)) return;
  if (!HeadOnly && !body.empty()) {
    boost::system::error_code ec;
    net::write(Socket, net::buffer(body.data(), body.size()), ec);
    if (ec) return void(Failed = true);
  }
  Complete = true;
}

bool reply::start(unsigned status, std::optional<std::uint64_t> length) {
  if (Started) return false;
  Fields.result(status);
  if (!bodyAllowed(status)) {
    Fields.erase(http::field::content_length);
    length = 0;
  } else if (length) {
    Fields.set(http::field::content_length, std::to_string(*length));
  } else if (!HeadOnly && Request.version() >= 11) {
    Fields.erase(http::field::content_length);
    Fields.set(http::field::transfer_encoding, "chunked");
    Chunked = true;
  } else if (!HeadOnly) {
    // HTTP/1.0 has no chunks: the body ends where the connection does.
    Fields.erase(http::field::content_length);
    KeepAlive = false;
  } else {
    // A HEAD reply of unknown length: the connection cannot be reused safely
    // by a client that expects a body framing, so close it afterwards.
    KeepAlive = false;
  }
  // With no body to come, nothing remains and the reply is complete once its header is out. The
  // announced Content-Length of a HEAD reply is already in Fields and stays.
  if (HeadOnly || !bodyAllowed(status)) length = 0;
  Remaining = length;
  if (!writeHeader(Fields)) return false;
  if (Remaining && *Remaining == 0) Complete = !Chunked;
  return true;
}

bool reply::write(std::string_view piece) {
  if (!Started || Failed || HeadOnly) return !Failed;
  // A chunk of size zero marks the end of a chunked body, so an empty piece must not be sent as
  // one.
  if (piece.empty()) return true;
  boost::system::error_code ec;
  if (Chunked) {
    writeWhole(Socket, http::make_chunk(net::buffer(piece.data(), piece.size())), ec);
  } else {
    // With 10 bytes remaining, a piece of 16 is cut to 10 and the other 6 are dropped, yet the
    // call still returns true.
    if (Remaining) {
      // Never more than announced: the framing of the connection depends on it.
      if (piece.size() > *Remaining) piece = piece.substr(0, *Remaining);
      *Remaining -= piece.size();
    }
    writeWhole(Socket, net::buffer(piece.data(), piece.size()), ec);
    if (!ec && Remaining && *Remaining == 0) Complete = true;
  }
  if (ec) Failed = true;
  return !ec;
}

// A body of announced length that came up short stays incomplete, so reusable then returns false.
void reply::finish() {
  if (!Started || Failed) return;
  if (Chunked) {
    boost::system::error_code ec;
    net::write(Socket, http::make_chunk_last(), ec);
    if (ec) return void(Failed = true);
    Complete = true;
  }
}

bool reply::peerGone() { return Failed || peerClosed(Socket.native_handle()); }

bool reply::reusable() const { return KeepAlive && Started && Complete && !Failed; }

// Has no effect on the wire once the reply has started, because send then returns at once.
void errorReply(reply& w, unsigned status, std::string_view message) {
  w.erase("Content-Length");
  w.set("Content-Type", "text/plain; charset=utf-8");
  w.set("X-Content-Type-Options", "nosniff");
  std::string body{message};
  body.push_back('\n');
  w.send(status, body);
}

void writeJSON(reply& w, unsigned status, const nlohmann::ordered_json& value) {
  w.set("Content-Type", "application/json; charset=utf-8");
  std::string body = jsonText(value);
  body.push_back('\n');
  w.send(status, body);
}

}  // namespace reelkite
