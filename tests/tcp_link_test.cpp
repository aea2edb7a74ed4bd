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

#include "tests/support/sockets.h"
#include "tests/support/wait.h"

namespace reelkite {
namespace {

using namespace std::chrono_literals;
using testing::descriptor;
using testing::dial;
using testing::echoTarget;
using testing::pattern;
using testing::sendAll;
using testing::tcpLink;

/// A connection to port on 127.0.0.1.
descriptor dial(std::uint16_t port) { return testing::dial("127.0.0.1", port); }

/// How long a read waits for the peer; only a fault takes this long.
constexpr int patienceMs = 60'000;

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
        sendAll(client.get(), std::string_view{sent}.substr(at, 10'000));
      }
      ::shutdown(client.get(), SHUT_WR);
    });
    const readOutcome back = readToEnd(client.get());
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
  std::vector<descriptor> clients;
  clients.reserve(3);
  for (int i = 0; i < 3; ++i) clients.push_back(dial(link.port()));
  for (const auto& client : clients) {
    ::shutdown(client.get(), SHUT_WR);
    EXPECT_EQ("<end>", readToEnd(client.get()).Bytes);
  }
  EXPECT_EQ(3, link.connections());

  // A target that refuses closes the client's connection; it still counts.
  // Bound but never listening: connecting to it is refused while it lives.
  const descriptor unlistened = testing::tcpSocket();
  const sockaddr_in here = testing::ipv4("127.0.0.1", 0);
  ASSERT_EQ(0, ::bind(unlistened.get(), reinterpret_cast<const sockaddr*>(&here), sizeof here));
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(unlistened.get(), reinterpret_cast<sockaddr*>(&bound), &length);
  const std::uint16_t refusing = ntohs(bound.sin_port);
  tcpLink nowhere{refusing};
  const auto lost = dial(nowhere.port());
  const readOutcome outcome = readToEnd(lost.get());
  EXPECT_NE("timed out", outcome.End);
  EXPECT_EQ("", outcome.Bytes);
  EXPECT_EQ(1, nowhere.connections());
}

TEST(TcpLink, GoingAwayClosesItsConnectionsAndDropsWhatItHolds) {
  echoTarget target;
  auto link = std::make_unique<tcpLink>(target.port(), std::chrono::hours(1));
  const auto client = dial(link->port());
  ASSERT_TRUE(sendAll(client.get(), "held for an hour"));
  ASSERT_TRUE(testing::waitFor([&] { return link->connections() == 1; }, 60s));
  link.reset();
  const readOutcome outcome = readToEnd(client.get());
  EXPECT_NE("timed out", outcome.End);
  EXPECT_EQ("", outcome.Bytes);
  EXPECT_EQ(0u, target.received());
}

}  // namespace
}  // namespace reelkite
