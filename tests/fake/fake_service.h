#pragma once
// A fake of the video service for tests: real TLS on loopback with a
// certificate made at start, plus a plain-HTTP port for http:// short links.
// Every request goes to one responder the test supplies.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "resolve/service.h"
#include "tests/fake/certificate.h"

namespace reelkite::fake {

struct seenRequest {
  std::string Method;
  std::string Target;                          // as on the request line
  std::string Host;                            // Host header, lower-cased, port removed
  std::string Path;                            // target before '?'
  std::string Query;                           // target after '?', raw
  std::map<std::string, std::string> Headers;  // lower-cased names, first value
  std::uint64_t Connection = 0;                // which connection it came on, counted from 0
  std::string header(const std::string& lowerName) const;
};

struct fakeReply {
  unsigned Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers;  // sent as given
  std::string Body;

  /// Instead of Body: a generated body of this many bytes (byte i is
  /// generatedByte(i)). Honours a "Range: bytes=a-" / "bytes=a-b" request header
  /// with 206 and Content-Range; sends Content-Length and Accept-Ranges.
  std::optional<std::uint64_t> GeneratedSize;

  /// Wait this long before the status line.
  std::chrono::milliseconds Delay{0};
  /// Send no Content-Length and close the connection after the body (HTTP/1.0 style end).
  bool NoLength = false;
  /// gzip the body and send Content-Encoding: gzip (only with Body, not GeneratedSize).
  bool Gzip = false;
  /// Close the connection after this many body bytes.
  std::optional<std::uint64_t> CutAfter;
  /// Pause this long between body chunks (chunks of ChunkSize bytes).
  std::chrono::milliseconds ChunkDelay{0};
  std::size_t ChunkSize = 64 * 1024;
  /// Hold the head and body back in the socket (TCP_CORK) until all is written,
  /// so that the client finds the last bytes in the same read as earlier ones.
  bool Burst = false;
};

/// Byte i of a generated body.
inline unsigned char generatedByte(std::uint64_t i) { return static_cast<unsigned char>((i * 131 + i / 251) & 0xff); }
/// The generated body [from, from+count) as a string, for comparisons.
std::string generatedBytes(std::uint64_t from, std::uint64_t count);

class fakeService {
 public:
  using responder = std::function<fakeReply(const seenRequest&)>;

  /// Starts both listeners on 127.0.0.1 port 0; the default responder answers 404.
  fakeService();
  /// The same on the given ports (443 and 80 need the right to bind them).
  fakeService(std::uint16_t tlsPort, std::uint16_t plainPort);
  /// Stops the listeners, closes every open connection and joins threads; a
  /// responder still blocked then holds it up, so release any latch first.
  ~fakeService();
  fakeService(const fakeService&) = delete;
  fakeService& operator=(const fakeService&) = delete;

  void respond(responder r);

  std::uint16_t tlsPort() const;
  std::uint16_t plainPort() const;

  /// The live host names with ConnectTo pointing every https host at the TLS
  /// port, "b23.tv:80" at the plain port, and CaFile at the test CA.
  serviceHosts hosts() const;

  /// Its test CA and the server certificate and key it answers TLS with, for
  /// another server that stands in for it before clients trusting that CA.
  const testCertificates& certificates() const;

  std::vector<seenRequest> requests() const;
  void clearRequests();

  /// Connections accepted so far, TLS and plain.
  int connections() const;

  /// Bytes of replies written so far, heads and bodies, over all connections.
  std::uint64_t bytesSent() const;

  /// Requests whose reply was not written to the end because the peer closed
  /// or reset the connection (seen while waiting in Delay, ChunkDelay or writing).
  int abortedByPeer() const;
  /// Blocks until abortedByPeer() >= n or the timeout passes; returns whether it got there.
  bool waitAbortedByPeer(int n, std::chrono::milliseconds timeout) const;

 private:
  struct impl;
  std::unique_ptr<impl> Impl;
};

}  // namespace reelkite::fake
