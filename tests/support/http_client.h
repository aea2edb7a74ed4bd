#pragma once
// A plain HTTP/1.1 client for talking to the program's server over a real
// socket, with full control of the request bytes.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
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

/// One connection to the program's server that the test drives step by step:
/// requests go out when it says, a reply is read piece by piece, and the
/// socket can be closed at any point, as a browser that goes away would.
/// Every read gives up after `patience` with an exception, so a server that
/// never answers fails the test instead of hanging it.
class httpConnection {
 public:
  explicit httpConnection(std::uint16_t port, std::chrono::seconds patience = std::chrono::seconds(120));
  ~httpConnection();
  httpConnection(const httpConnection&) = delete;
  httpConnection& operator=(const httpConnection&) = delete;

  void send(const std::string& rawRequest);
  /// Starts on the next reply and reads up to the end of its header. A HEAD
  /// reply is read without a body. False when the connection ended or the
  /// bytes were no reply.
  bool readHeader(bool head = false);
  /// Reads until the body holds at least n bytes or the reply is complete;
  /// false when the connection ended or failed first.
  bool readBody(std::size_t n);
  /// Reads the rest of the reply: true when it ended as its framing says
  /// (the announced length, the last chunk), false when it was cut short.
  bool readRest();
  /// The last read ended because the server closed the connection between
  /// replies, with no stray bytes.
  bool endedBetweenReplies() const;
  /// What went wrong with the last read, for messages.
  std::string error() const;

  /// The current reply: status, fields and the body read so far.
  httpResult result() const;

  /// Closes the socket (a reset when unread bytes are waiting).
  void close();

 private:
  struct impl;
  std::unique_ptr<impl> Impl;
};

}  // namespace reelkite::testing
