#pragma once
// Plain sockets for the tests of the links: a socket closed when it goes,
// connecting, sending, and a peer that sends back what it receives.

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace reelkite::testing {

/// A connected or listening socket of the test, closed when it goes.
class socketFd {
 public:
  /// A new TCP socket; throws std::runtime_error when there is none.
  socketFd();
  explicit socketFd(int fd) : Fd(fd) {}
  ~socketFd();
  socketFd(const socketFd&) = delete;
  socketFd& operator=(const socketFd&) = delete;
  int get() const { return Fd; }

 private:
  int Fd;
};

/// The IPv4 address `dotted` at port.
sockaddr_in ipv4(const std::string& dotted, std::uint16_t port);

/// A connection to dotted:port; throws std::runtime_error when it fails.
std::unique_ptr<socketFd> dial(const std::string& dotted, std::uint16_t port);

/// Sends all the bytes; false when the peer took no more.
bool sendAll(int fd, std::string_view bytes);

/// Bytes that differ from one position to the next, so that a piece
/// dropped, repeated or moved shows.
std::string pattern(std::size_t size);

/// On 127.0.0.1 of the calling thread's network: sends back what it
/// receives and, once the sender has finished, "<end>" and its own close.
class echoTarget {
 public:
  /// Listens at a port of the system's choosing; throws std::runtime_error
  /// when it cannot.
  echoTarget();
  ~echoTarget();
  echoTarget(const echoTarget&) = delete;
  echoTarget& operator=(const echoTarget&) = delete;

  std::uint16_t port() const { return Port; }
  /// Bytes received so far over all connections.
  std::size_t received() const { return Received; }

 private:
  void acceptLoop();
  void echo(int fd);

  socketFd Listener;
  std::uint16_t Port = 0;
  std::atomic<bool> Stopping{false};
  std::atomic<std::size_t> Received{0};
  // The accepting thread's alone while it runs; the destructor's after.
  std::vector<std::unique_ptr<socketFd>> Sockets;
  std::vector<std::thread> Serving;
  std::thread Accepting;
};

}  // namespace reelkite::testing
