/*
 * Blocking IPv4 TCP helpers, and an echoing peer built on them. The peer's constructor binds,
 * listens and starts one accepting thread, which gives each connection a thread of its own. Those
 * threads only borrow descriptor numbers, since the peer owns the sockets until every thread is
 * joined.
 */
#include "tests/support/sockets.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

namespace reelkite::testing {

descriptor::~descriptor() {
  if (Fd >= 0) ::close(Fd);
}

descriptor tcpSocket() {
  descriptor s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.get() < 0) throw std::runtime_error("socket failed");
  return s;
}

sockaddr_in ipv4(const std::string& dotted, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, dotted.c_str(), &a.sin_addr);
  return a;
}

descriptor dial(const std::string& dotted, std::uint16_t port) {
  descriptor s = tcpSocket();
  const sockaddr_in there = ipv4(dotted, port);
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&there), sizeof there) != 0) {
    throw std::runtime_error("connect to " + dotted + " failed");
  }
  return s;
}

void noDelay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  // The product alone repeats every 256 bytes; i / 251 shifts each repeat, so byte 0 is 0 but byte
  // 256 is 1.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return out;
}

echoTarget::echoTarget(std::string greeting) : Greeting(std::move(greeting)) {
  const sockaddr_in here = ipv4("127.0.0.1", 0);
  if (::bind(Listener.get(), reinterpret_cast<const sockaddr*>(&here), sizeof here) != 0 ||
      ::listen(Listener.get(), SOMAXCONN) != 0) {
    throw std::runtime_error("cannot listen");
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(Listener.get(), reinterpret_cast<sockaddr*>(&bound), &length);
  Port = ntohs(bound.sin_port);
  Accepting = std::thread([this] { acceptLoop(); });
}

echoTarget::~echoTarget() {
  // Set before the shutdown: the accepting thread checks it once accept4 returns, and would
  // otherwise go on looping.
  Stopping = true;
  ::shutdown(Listener.get(), SHUT_RDWR);
  // Joined first, so that Sockets and Serving no longer change while the loops below walk them.
  Accepting.join();
  for (const descriptor& s : Sockets) ::shutdown(s.get(), SHUT_RDWR);
  for (std::thread& t : Serving) t.join();
}

void echoTarget::acceptLoop() {
  for (;;) {
    const int fd = ::accept4(Listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (Stopping) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) continue;
    Sockets.emplace_back(fd);
    Serving.emplace_back([this, fd] { echo(fd); });
  }
}

void echoTarget::echo(int fd) {
  if (!sendAll(fd, Greeting)) return;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    // Counted before it is echoed, so a client that has its bytes back finds them in received().
    Received += static_cast<std::size_t>(n);
    if (!sendAll(fd, {buffer, static_cast<std::size_t>(n)})) return;
  }
  sendAll(fd, "<end>");
  ::shutdown(fd, SHUT_WR);
}

}  // namespace reelkite::testing
