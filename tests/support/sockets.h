#pragma once
// Plain sockets for the links and their tests: a descriptor closed when it goes,
// connecting, sending, and a peer that sends back what it receives.

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace reelkite::testing {

/// An open descriptor, closed when it goes; -1 holds none.
class descriptor {
 public:
  descriptor() = default;
  explicit descriptor(int fd) : Fd(fd) {}
  ~descriptor();
  descriptor(descriptor&& other) noexcept : Fd(std::exchange(other.Fd, -1)) {}
  descriptor& operator=(descriptor&& other) noexcept {
    std::swap(Fd, other.Fd);
    return *this;
  }
  int get() const { return Fd; }

 private:
  int Fd = -1;
};

/// A new TCP socket; throws std::runtime_error when there is none.
descriptor tcpSocket();

/// The IPv4 address `dotted` at port.
sockaddr_in ipv4(const std::string& dotted, std::uint16_t port);

/// A connection to dotted:port; throws std::runtime_error when it fails.
descriptor dial(const std::string& dotted, std::uint16_t port);

/// Has fd send each piece at once: with Nagle a small one would wait for
/// the last one's acknowledgement, a round trip more over a long link.
void noDelay(int fd);

/// Sends all the bytes; false when the peer took no more.
bool sendAll(int fd, std::string_view bytes);

/// Bytes that differ from one position to the next, so that a piece
/// dropped, repeated or moved shows.
std::string pattern(std::size_t size);

/// On 127.0.0.1 of the calling thread's network: sends back what it
/// receives and, once the sender has finished, "<end>" and its own close.
class echoTarget {
 public:
  /// Listens at a port of the system's choosing, and sends each connection
  /// the greeting before anything else, as a server sends a download;
  /// throws std::runtime_error when it cannot.
  explicit echoTarget(std::string greeting = {});
  ~echoTarget();
  echoTarget(const echoTarget&) = delete;
  echoTarget& operator=(const echoTarget&) = delete;

  std::uint16_t port() const { return Port; }
  /// Bytes received so far over all connections.
  std::size_t received() const { return Received; }

 private:
  void acceptLoop();
  void echo(int fd);

  const std::string Greeting;
  descriptor Listener = tcpSocket();
  std::uint16_t Port = 0;
  std::atomic<bool> Stopping{false};
  std::atomic<std::size_t> Received{0};
  // The accepting thread's alone while it runs; the destructor's after.
  std::vector<descriptor> Sockets;
  std::vector<std::thread> Serving;
  std::thread Accepting;
};

}  // namespace reelkite::testing
