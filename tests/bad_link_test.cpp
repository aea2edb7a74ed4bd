// The program over links that are slow or lose packets but never die, below
// its own TCP (tests/support/packet_link.h): its kernel measures the long
// round trip, loses segments and retransmits them, and its checks for a dead
// peer must not take any of that for a peer gone.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "libcurl/connections.h"
#include "tests/fake/fixtures.h"
#include "tests/support/nginx.h"
#include "tests/support/packet_link.h"
#include "tests/support/wait.h"
#include "tests/support/world.h"

namespace reelkite {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using testing::apiFront;

std::string seconds(clock_type::duration d) { return std::to_string(std::chrono::duration<double>(d).count()) + " s"; }

TEST(BadLink, APasteOverATwoAndAHalfSecondRoundTripAnswers) {
  const testing::ownNetwork network;
  if (network.unavailable()) GTEST_SKIP() << *network.unavailable();
  if (!testing::haveNginx()) GTEST_SKIP() << "needs Debian's nginx";
  for (const auto offered : {apiFront::protocols::h2AndHttp11, apiFront::protocols::http11Only}) {
    SCOPED_TRACE(offered == apiFront::protocols::h2AndHttp11 ? "h2" : "HTTP/1.1");
    fake::fakeService fake;
    fake.respond(fake::fixtureReply);
    const testing::scratchDir dir;
    const apiFront front{dir, fake, offered};
    // A satellite link with a full queue, a mobile line a download fills.
    testing::packetLink link{{.OneWay = 1250ms}};
    const testing::appServer app = testing::startAppServer(link.carry(front.hosts(front.port())));
    const auto start = clock_type::now();
    const auto reply = testing::request(app.Port, testing::parseTarget(std::string{fake::fixtureBvid}));
    EXPECT_EQ(200u, reply.Status) << reply.Body << " after " << seconds(clock_type::now() - start);
  }
}

/// Waits until a second passes in which a mere handful of packets cross
/// towards the near end (keepalive and window probes); false after patience.
bool waitUntilQuiet(const testing::packetLink& link, std::chrono::seconds patience) {
  const auto deadline = clock_type::now() + patience;
  for (auto before = link.towardNear().Passed; clock_type::now() < deadline;) {
    std::this_thread::sleep_for(1s);
    const auto now = link.towardNear().Passed;
    if (now - before <= 3) return true;
    before = now;
  }
  return false;
}

TEST(BadLink, ADownloadWhoseBrowserPausesPastTheKeepaliveChecksArrivesWhole) {
  const testing::ownNetwork network;
  if (network.unavailable()) GTEST_SKIP() << *network.unavailable();
  // More than the relay, libcurl and the sockets between it and the
  // browser hold (some 9 MiB with Linux's usual buffer limits), so that the
  // video server is still sending when they are full.
  static constexpr std::uint64_t size = 16 * 1024 * 1024;
  fake::fakeService fake;
  fake.respond([](const fake::seenRequest&) {
    fake::fakeReply r;
    r.GeneratedSize = size;
    return r;
  });
  // A cross-border path at a busy hour. The video server paces with BBR,
  // as large video servers do: under CUBIC this loss holds it to some
  // 30 KB/s, and the connection would not go quiet within minutes.
  // Of the probes in the pause, the first two are lost: one too many for
  // a check that gives up at the first.
  testing::packetLink link{{.OneWay = 150ms, .Loss = 0.05, .Congestion = "bbr", .LoseProbes = 2}};
  const testing::appServer app = testing::startAppServer(link.carry(fake.hosts()));
  testing::httpConnection browser(app.Port, 300s);
  const std::string video = "https://upos-sz-mirrorcos.bilivideo.com/upgcxcode/27000102-1-208.mp4";
  browser.send(testing::rawRequest(app.Port, testing::dlTarget(video)));
  ASSERT_TRUE(browser.readHeader()) << browser.error();
  ASSERT_TRUE(browser.readBody(256 * 1024)) << browser.error();
  // Once all between is full, the connection to the video server is quiet
  // but for probes, some of which are lost: longer than the time a dead
  // video server is given up in.
  ASSERT_TRUE(waitUntilQuiet(link, 120s)) << "the video server kept sending to a paused browser";
  std::this_thread::sleep_for(peerCheck::KeepIdle + peerCheck::KeepCount * peerCheck::KeepInterval + 3s);
  const auto resumed = clock_type::now();
  EXPECT_TRUE(browser.readRest()) << browser.error() << " after " << seconds(clock_type::now() - resumed);
  const std::string body = browser.result().Body;
  ASSERT_EQ(size, body.size());
  EXPECT_TRUE(body == fake::generatedBytes(0, size)) << "bytes lost or changed";
}

TEST(BadLink, ADownloadFillsTheLineAndNotItsQueue) {
  const testing::ownNetwork network;
  if (network.unavailable()) GTEST_SKIP() << *network.unavailable();
  static constexpr std::uint64_t size = 16 * 1024 * 1024;
  static constexpr auto oneWay = 20ms;
  static constexpr std::uint64_t rate = 2'500'000;  // 20 Mbit/s
  fake::fakeService fake;
  fake.respond([](const fake::seenRequest& req) {
    if (!req.Path.ends_with(".mp4")) return fake::fixtureReply(req);
    fake::fakeReply r;
    r.GeneratedSize = size;
    return r;
  });
  // A home line with a deep queue before it, a second of it at its rate,
  // and a video server on CUBIC, which sends until that queue overflows.
  testing::packetLink link{{.OneWay = oneWay,
                            .Congestion = "cubic",
                            .TowardNearBytesPerSecond = rate,
                            .TowardNearQueueBytes = testing::queueBytes(rate, 1000ms)}};
  const testing::appServer app = testing::startAppServer(link.carry(fake.hosts()));
  testing::httpConnection browser(app.Port, 300s);
  const std::string video = "https://upos-sz-mirrorcos.bilivideo.com/upgcxcode/27000102-1-208.mp4";
  browser.send(testing::rawRequest(app.Port, testing::dlTarget(video)));
  std::atomic<bool> underWay{false};
  bool whole = false;
  std::thread reading([&] {
    // Past its start, when the sender has found the line, it reads on.
    if (browser.readHeader() && browser.readBody(size / 4)) {
      underWay = true;
      whole = browser.readRest();
    }
    underWay = true;
  });
  EXPECT_TRUE(testing::waitFor([&] { return underWay.load(); }, 120s));
  link.queueTowardNear();
  const auto reply = testing::request(app.Port, testing::parseTarget(std::string{fake::fixtureBvid}));
  const testing::queueing loaded = link.queueTowardNear();
  reading.join();
  EXPECT_EQ(200u, reply.Status) << reply.Body;
  EXPECT_TRUE(whole) << browser.error();
  const std::string body = browser.result().Body;
  ASSERT_EQ(size, body.size());
  EXPECT_TRUE(body == fake::generatedBytes(0, size)) << "bytes lost or changed";
  // While the paste went, what crossed the line waited under half the
  // base round trip behind the download, the paste's own packets with it.
  EXPECT_LT(loaded.Longest, oneWay) << "of " << loaded.Packets << " packets, " << loaded.Mean.count() << " us on average";
}

}  // namespace
}  // namespace reelkite
