// The delaying link through real sockets: what crosses it, how a close
// passes, what it counts, and that it lets go of everything when it goes.

#include "tests/support/tcp_link.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wait.h"

namespace reelkite {
namespace {

using namespace std::chrono_literals;
using testing::tcpLink;

/// How long a read waits for the peer; only a fault takes this long.
constexpr int patienceMs = 60'000;

/// A connected or listening socket of the test, closed when it goes.
class socketFd {
 public:
  socketFd() : Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (Fd < 0) throw std::runtime_error("socket failed");
  }
  explicit socketFd(int fd) : Fd(fd) {}
  ~socketFd() { ::close(Fd); }
  socketFd(const socketFd&) = delete;
  socketFd& operator=(const socketFd&) = delete;
  int get() const { return Fd; }

 private:
  int Fd;
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

std::unique_ptr<socketFd> dial(std::uint16_t port) {
  auto s = std::make_unique<socketFd>();
  const sockaddr_in there = loopback(port);
  if (::connect(s->get(), reinterpret_cast<const sockaddr*>(&there), sizeof there) != 0) {
    throw std::runtime_error("connect failed");
  }
  return s;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

/// What the peer sends until its close ("ended") or a reset ("reset"), or
/// "timed out" after the patience.
struct readOutcome {
  std::string Bytes;
  std::string End;
};

readOutcome readToEnd(int fd) {
  readOutcome out;
  char buffer[16 * 1024];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, patienceMs) != 1) return {out.Bytes, "timed out"};
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return {out.Bytes, "ended"};
    if (n < 0) return {out.Bytes, "reset"};
    out.Bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

/// The far end: sends back what it receives and, once the sender has
/// finished, "<end>" and its own close.
class echoTarget {
 public:
  echoTarget() {
    const sockaddr_in here = loopback(0);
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
  ~echoTarget() {
    Stopping = true;
    ::shutdown(Listener.get(), SHUT_RDWR);
    Accepting.join();
    for (const auto& s : Sockets) ::shutdown(s->get(), SHUT_RDWR);
    for (std::thread& t : Serving) t.join();
  }
  echoTarget(const echoTarget&) = delete;
  echoTarget& operator=(const echoTarget&) = delete;

  std::uint16_t port() const { return Port; }
  /// Bytes received so far over all connections.
  std::size_t received() const { return Received; }

 private:
  void acceptLoop() {
    for (;;) {
      const int fd = ::accept4(Listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (Stopping) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) continue;
      Sockets.push_back(std::make_unique<socketFd>(fd));
      Serving.emplace_back([this, fd] { echo(fd); });
    }
  }
  void echo(int fd) {
    char buffer[16 * 1024];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      Received += static_cast<std::size_t>(n);
      if (!sendAll(fd, {buffer, static_cast<std::size_t>(n)})) return;
    }
    sendAll(fd, "<end>");
    ::shutdown(fd, SHUT_WR);
  }

  socketFd Listener;
  std::uint16_t Port = 0;
  std::atomic<bool> Stopping{false};
  std::atomic<std::size_t> Received{0};
  // The accepting thread's alone while it runs; the destructor's after.
  std::vector<std::unique_ptr<socketFd>> Sockets;
  std::vector<std::thread> Serving;
  std::thread Accepting;
};

/// Bytes that differ from one position to the next, so that a piece
/// dropped, repeated or moved shows.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return out;
}

TEST(TcpLink, CarriesBothWaysUnchangedAndPassesEachCloseBehindItsData) {
  struct Case {
    const char* name;
    std::chrono::microseconds oneWay;
    std::size_t size;
  };
  const Case cases[] = {
      {"no delay, one byte", 0us, 1},
      {"no delay, 3 MiB", 0us, 3 * 1024 * 1024 + 7},
      {"2 ms each way, 1 MiB", 2ms, 1024 * 1024 + 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    echoTarget target;
    tcpLink link{target.port(), c.oneWay};
    const auto client = dial(link.port());
    const std::string sent = pattern(c.size);
    // Sent in small pieces from a thread of its own while this one reads,
    // as a client whose reads and writes overlap.
    std::thread sender([&] {
      for (std::size_t at = 0; at < sent.size(); at += 10'000) {
        sendAll(client->get(), std::string_view{sent}.substr(at, 10'000));
      }
      ::shutdown(client->get(), SHUT_WR);
    });
    const readOutcome back = readToEnd(client->get());
    sender.join();
    // "<end>" last, then the close: the client's half-close reached the
    // target after all its data, and the target's close came back after its own.
    EXPECT_EQ("ended", back.End);
    EXPECT_EQ(sent.size() + 5, back.Bytes.size());
    EXPECT_TRUE(back.Bytes == sent + "<end>");
    EXPECT_EQ(1, link.connections());
  }
}

TEST(TcpLink, CountsEveryConnectionItAccepts) {
  echoTarget target;
  tcpLink link{target.port()};
  EXPECT_EQ(0, link.connections());
  // Open at once, each answered while the others stay open.
  std::vector<std::unique_ptr<socketFd>> clients;
  clients.reserve(3);
  for (int i = 0; i < 3; ++i) clients.push_back(dial(link.port()));
  for (const auto& client : clients) {
    ::shutdown(client->get(), SHUT_WR);
    EXPECT_EQ("<end>", readToEnd(client->get()).Bytes);
  }
  EXPECT_EQ(3, link.connections());

  // A target that refuses closes the client's connection; it still counts.
  // Bound but never listening: connecting to it is refused while it lives.
  socketFd unlistened;
  const sockaddr_in here = loopback(0);
  ASSERT_EQ(0, ::bind(unlistened.get(), reinterpret_cast<const sockaddr*>(&here), sizeof here));
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(unlistened.get(), reinterpret_cast<sockaddr*>(&bound), &length);
  const std::uint16_t refusing = ntohs(bound.sin_port);
  tcpLink nowhere{refusing};
  const auto lost = dial(nowhere.port());
  const readOutcome outcome = readToEnd(lost->get());
  EXPECT_NE("timed out", outcome.End);
  EXPECT_EQ("", outcome.Bytes);
  EXPECT_EQ(1, nowhere.connections());
}

TEST(TcpLink, GoingAwayClosesItsConnectionsAndDropsWhatItHolds) {
  echoTarget target;
  auto link = std::make_unique<tcpLink>(target.port(), std::chrono::hours(1));
  const auto client = dial(link->port());
  ASSERT_TRUE(sendAll(client->get(), "held for an hour"));
  ASSERT_TRUE(testing::waitFor([&] { return link->connections() == 1; }, 60s));
  link.reset();
  const readOutcome outcome = readToEnd(client->get());
  EXPECT_NE("timed out", outcome.End);
  EXPECT_EQ("", outcome.Bytes);
  EXPECT_EQ(0u, target.received());
}

}  // namespace
}  // namespace reelkite
