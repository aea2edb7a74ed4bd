// The link below TCP, seen by the near kernel's own TCP: the round trip it
// measures, the retransmissions loss costs it, and the bytes that arrive.

#include "tests/support/packet_link.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/sockets.h"
#include "tests/support/wait.h"

namespace reelkite {
namespace {

using namespace std::chrono_literals;
using testing::dial;
using testing::echoTarget;
using testing::linkShape;
using testing::ownNetwork;
using testing::packetLink;
using testing::pattern;
using testing::queueBytes;
using testing::sendAll;
using testing::waitFor;

/// How long a read waits for the peer; only a fault takes this long.
constexpr int patienceMs = 120'000;

/// Reads until n bytes have come, the peer closes or patience runs out.
std::string readUpTo(int fd, std::size_t n) {
  std::string out;
  char buffer[16 * 1024];
  while (out.size() < n) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, patienceMs) != 1) break;
    const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

tcp_info infoOf(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length);
  return info;
}

/// The near addresses of the namespace's devices.
std::vector<std::string> deviceAddresses() {
  std::vector<std::string> out;
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return out;
  for (const ifaddrs* a = all; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    out.emplace_back(text);
  }
  ::freeifaddrs(all);
  return out;
}

TEST(PacketLink, TheNearKernelMeasuresTheRoundTripAcrossIt) {
  const ownNetwork network;
  if (network.unavailable()) GTEST_SKIP() << *network.unavailable();
  static constexpr auto oneWay = 100ms;
  echoTarget target;
  packetLink link{{.OneWay = oneWay}};
  const std::uint16_t port = link.forward(target.port());
  // Dialled at the far address, and at the same port on 127.0.0.1, which
  // crosses the link as well.
  for (const std::string& host : {link.farAddress(), std::string{"127.0.0.1"}}) {
    SCOPED_TRACE(host);
    const int before = link.connections();
    const auto client = dial(host, port);
    // A few exchanges, each one round trip, for the kernel to measure.
    for (int i = 0; i < 4; ++i) {
      const std::string ask = "exchange " + std::to_string(i);
      ASSERT_TRUE(sendAll(client.get(), ask));
      ASSERT_EQ(ask, readUpTo(client.get(), ask.size()));
    }
    const tcp_info info = infoOf(client.get());
    EXPECT_GE(std::chrono::microseconds(info.tcpi_rtt), 2 * oneWay);
    EXPECT_LT(std::chrono::microseconds(info.tcpi_rtt), 3 * oneWay);
    EXPECT_EQ(0u, info.tcpi_total_retrans);
    EXPECT_EQ(before + 1, link.connections());
  }
  EXPECT_EQ(2, link.attempts());
  // A port nobody listens on at the far end: tried, refused by the far
  // kernel, never accepted.
  EXPECT_THROW(dial(link.farAddress(), 1), std::runtime_error);
  EXPECT_EQ(3, link.attempts());
  EXPECT_EQ(2, link.connections());
}

TEST(PacketLink, ALossyLinkMakesTheKernelRetransmitAndTheBytesArriveWhole) {
  const ownNetwork network;
  if (network.unavailable()) GTEST_SKIP() << *network.unavailable();
  echoTarget target;
  packetLink link{{.OneWay = 5ms, .Loss = 0.1, .Seed = 7}};
  const auto client = dial(link.farAddress(), link.forward(target.port()));
  const std::string sent = pattern(512 * 1024 + 3);
  // Sent from a thread of its own while this one reads, so that both ways are busy.
  std::thread sender([&] {
    sendAll(client.get(), sent);
    ::shutdown(client.get(), SHUT_WR);
  });
  const std::string back = readUpTo(client.get(), sent.size() + 6);
  sender.join();
  EXPECT_EQ(sent.size() + 5, back.size());
  EXPECT_TRUE(back == sent + "<end>") << "bytes lost, repeated or moved";
  EXPECT_GT(infoOf(client.get()).tcpi_total_retrans, 0u);
  EXPECT_GT(link.towardFar().Lost, 0u);
  EXPECT_GT(link.towardNear().Lost, 0u);
}

TEST(PacketLink, ABottleneckRateAndItsQueueBoundWhatCrossesTowardsTheNearEnd) {
  const ownNetwork network;
  if (network.unavailable()) GTEST_SKIP() << *network.unavailable();
  static constexpr auto oneWay = 10ms;
  static constexpr auto queue = 200ms;
  static constexpr std::uint64_t rate = 2'500'000;  // 20 Mbit/s
  // A download from the near end's server, sent across by the far kernel
  // with Reno, whose slow start fills the queue until its tail drops.
  const std::string sent = pattern(8 * 1024 * 1024);
  echoTarget server{sent};
  echoTarget echo;
  packetLink link{{.OneWay = oneWay,
                   .Congestion = "reno",
                   .TowardNearBytesPerSecond = rate,
                   .TowardNearQueueBytes = queueBytes(rate, queue)}};
  const auto started = std::chrono::steady_clock::now();
  const auto download = dial(link.farAddress(), link.forward(server.port()));
  std::atomic<std::size_t> arrived{0};
  std::thread reader([&] {
    arrived = readUpTo(download.get(), sent.size()).size();
    ::shutdown(download.get(), SHUT_WR);
  });
  // Once it is under way, a ping on a connection of its own waits behind it.
  EXPECT_TRUE(waitFor([&] { return infoOf(download.get()).tcpi_bytes_received >= 2 * 1024 * 1024; }, 120s));
  tcp_info ping{};
  {
    const auto pinging = dial(link.farAddress(), link.forward(echo.port()));
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(sendAll(pinging.get(), "ping"));
      ASSERT_EQ("ping", readUpTo(pinging.get(), 4));
    }
    ping = infoOf(pinging.get());
  }
  reader.join();
  const auto took = std::chrono::steady_clock::now() - started;
  const testing::queueing waited = link.queueTowardNear();

  EXPECT_EQ(sent.size(), arrived.load());
  // No faster than the rate...
  EXPECT_GE(took, std::chrono::duration<double>(double(sent.size()) / rate));
  // ...and the queue filled up to its bound and no further, its tail
  // dropped beyond it, where nothing was lost on the way out.
  EXPECT_LE(waited.Longest, queue);
  EXPECT_GE(waited.Longest, queue * 3 / 4);
  EXPECT_GT(link.towardNear().Lost, 0u);
  EXPECT_EQ(0u, link.towardFar().Lost);
  // Even the ping's least round trip, its handshake's included, waited in it.
  EXPECT_GE(std::chrono::microseconds(ping.tcpi_min_rtt), 2 * oneWay + queue / 4);
}

TEST(PacketLink, LinksShareANamespaceAndGoWithoutATrace) {
  // Never in the machine's own namespace.
  EXPECT_THROW(packetLink{{}}, std::logic_error);
  const ownNetwork network;
  if (network.unavailable()) GTEST_SKIP() << *network.unavailable();
  echoTarget target;
  const auto roundTrip = [&](packetLink& link) {
    const auto client = dial(link.farAddress(), link.forward(target.port()));
    ::shutdown(client.get(), SHUT_WR);
    return readUpTo(client.get(), 6);
  };
  auto first = std::make_unique<packetLink>(linkShape{.OneWay = 1ms});
  packetLink second{{.OneWay = 1ms}};
  EXPECT_EQ("<end>", roundTrip(*first));
  EXPECT_EQ("<end>", roundTrip(second));
  const std::string gone = first->nearAddress();
  first.reset();
  for (const std::string& a : deviceAddresses()) EXPECT_NE(gone, a);
  EXPECT_EQ("<end>", roundTrip(second));
  packetLink third{{.OneWay = 1ms}};
  EXPECT_EQ("<end>", roundTrip(third));
}

}  // namespace
}  // namespace reelkite
