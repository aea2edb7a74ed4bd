#pragma once
// The response being written to the browser: whole replies, JSON and error
// replies, and a streamed body for the relay.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.h"

namespace reelkite {

class reply {
 public:
  reply(boost::asio::ip::tcp::socket& socket, const request& req);

  /// Header fields for the reply to come; set replaces, erase removes.
  void set(std::string_view name, std::string_view value);
  void erase(std::string_view name);

  /// A whole reply: status, the fields set so far, Content-Length and body.
  /// A HEAD request gets the same header without the body.
  void send(unsigned status, std::string_view body = {});

  /// Starts a streamed reply; without a length the body is chunked, or, for
  /// an HTTP/1.0 client, ended by closing the connection.
  /// Returns false when the browser cannot be written to.
  bool start(unsigned status, std::optional<std::uint64_t> length);
  /// One piece of a streamed body; false once the browser is gone.
  bool write(std::string_view piece);
  /// Ends a streamed body (the last chunk, when chunked).
  void finish();

  /// The connection closes after this reply ("Connection: close").
  void closeAfter() { KeepAlive = false; }

  /// Whether the request asked only for headers.
  bool headOnly() const { return HeadOnly; }
  /// True once the browser has closed its side of the connection.
  bool peerGone();
  /// Whether the connection can carry another request after this reply.
  bool reusable() const;
  /// The browser's socket, for watching it while a reply waits.
  boost::asio::ip::tcp::socket::native_handle_type socket() { return Socket.native_handle(); }
  /// Whether a status line has been written.
  bool started() const { return Started; }

 private:
  bool writeHeader(http::response_header<>& header);

  boost::asio::ip::tcp::socket& Socket;
  const request& Request;
  http::response_header<> Fields;
  bool HeadOnly;
  bool KeepAlive;
  bool Started = false;
  bool Chunked = false;
  bool Complete = false;
  bool Failed = false;
  std::optional<std::uint64_t> Remaining;
};

/// The shared plain-text error: any earlier Content-Length dropped, text
/// content type, nosniff, the status, and the message with a line feed.
void errorReply(reply& w, unsigned status, std::string_view message);

/// A JSON reply: content type, status, jsonText and a line feed.
void writeJSON(reply& w, unsigned status, const nlohmann::ordered_json& value);

}  // namespace reelkite
