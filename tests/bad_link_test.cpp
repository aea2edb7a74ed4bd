// The program over links that are slow or lose packets but never die, below
// its own TCP (tests/support/packet_link.h): its kernel measures the long
// round trip, loses segments and retransmits them, and its checks for a dead
// peer must not take any of that for a peer gone.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "libcurl/connections.h"
#include "relay/settings.h"
#include "tests/fake/fixtures.h"
#include "tests/support/draining_front.h"
#include "tests/support/nginx.h"
#include "tests/support/packet_link.h"
#include "tests/support/wait.h"
#include "tests/support/world.h"

namespace reelkite {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using testing::apiFront;

const std::string videoAddress = "https://upos-sz-mirrorcos.bilivideo.com/upgcxcode/27000102-1-208.mp4";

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

// View requests the front has answered.
long views(const apiFront& front) {
  const auto logged = front.requests();
  return std::count_if(logged.begin(), logged.end(),
                       [](const testing::frontRequest& r) { return r.Target.starts_with("/x/web-interface/view"); });
}

TEST(BadLink, ARequestLostOnTheTwoAndAHalfSecondLinkIsSentAgainByTheSystemNotTheProgram) {
  const testing::ownNetwork network;
  if (network.unavailable()) GTEST_SKIP() << *network.unavailable();
  if (!testing::haveNginx()) GTEST_SKIP() << "needs Debian's nginx";
  // The limit is the socket's, whatever is spoken over it: h2 alone.
  {
    fake::fakeService fake;
    fake.respond(fake::fixtureReply);
    const testing::scratchDir dir;
    const apiFront front{dir, fake};
    testing::packetLink link{{.OneWay = 1250ms}};
    const testing::appServer app = testing::startAppServer(link.carry(front.hosts(front.port())));
    const std::string paste = testing::parseTarget(std::string{fake::fixtureBvid});
    ASSERT_EQ(200u, testing::request(app.Port, paste).Status);
    const int connections = link.connections();

    // The view request's first segment is lost, and so is the tail-loss
    // probe that sends it again two round trips later: the system sends it
    // once more at its retransmission timeout (and checks its limit on
    // unacknowledged data there, as it does not at the probe), and the
    // acknowledgement comes a round trip after, seconds past what a near
    // link would wait.
    link.loseNextTowardFar(2);
    const auto start = clock_type::now();
    const auto reply = testing::request(app.Port, paste);
    EXPECT_EQ(200u, reply.Status) << reply.Body << " after " << seconds(clock_type::now() - start);
    EXPECT_EQ(2u, link.towardFar().Lost);
    EXPECT_EQ(connections, link.connections()) << "the live connection was given up";
    // nginx logs a request once its reply is out: both pastes' are there.
    ASSERT_TRUE(testing::waitFor([&] { return views(front) >= 2; }, 30s));
    EXPECT_EQ(2, views(front));
  }
}

TEST(BadLink, ARelayWaitingLongForItsHeadersOutlivesLostProbes) {
  const testing::ownNetwork network;
  if (network.unavailable()) GTEST_SKIP() << *network.unavailable();
  // A video server that takes longer than the first probe (at AnswerWait,
  // 20 s) to answer, over a link that loses the first two probes.
  static constexpr auto answersAfter = 25s;
  static constexpr std::uint64_t size = 1024 * 1024;
  fake::fakeService fake;
  fake.respond([](const fake::seenRequest&) {
    fake::fakeReply r;
    r.Delay = answersAfter;
    r.GeneratedSize = size;
    return r;
  });
  testing::packetLink link{{.OneWay = 20ms, .LoseProbes = 2}};
  const testing::appServer app = testing::startAppServer(link.carry(fake.hosts()));
  testing::httpConnection browser(app.Port, 120s);
  browser.send(testing::rawRequest(app.Port, testing::dlTarget(videoAddress)));
  ASSERT_TRUE(browser.readHeader()) << browser.error();
  EXPECT_EQ(200u, browser.result().Status) << browser.result().Body;
  ASSERT_TRUE(browser.readRest()) << browser.error();
  EXPECT_EQ(size, browser.result().Body.size());
  // Probed only after AnswerWait: at it, and at each interval until one is
  // answered (the third) or the answer comes.
  EXPECT_LE(link.probesTowardFar(), 3);
}

TEST(BadLink, AKeptConnectionWhoseRequestEndedWithoutAnAnswerIsProbedAsAQuietOne) {
  const testing::ownNetwork network;
  if (network.unavailable()) GTEST_SKIP() << *network.unavailable();
  fake::fakeService fake;
  fake.respond(fake::fixtureReply);
  testing::drainingFront front{fake, true};
  testing::packetLink link{{.OneWay = 20ms}};
  const testing::appServer app = testing::startAppServer(link.carry(front.hosts()));
  const std::string paste = testing::parseTarget(std::string{fake::fixtureBvid});
  ASSERT_EQ(200u, testing::request(app.Port, paste).Status);

  // A stream reset leaves the connection kept, its request unanswered.
  front.setRule([](const testing::drainedRequest& r) {
    return r.Target.starts_with("/x/web-interface/view") ? testing::frontAction::reset : testing::frontAction::answer;
  });
  ASSERT_EQ(502u, testing::request(app.Port, paste).Status);
  ASSERT_EQ(1, front.connections());
  // Probed after KeepIdle, not after AnswerWait as a request waiting for
  // its answer would be.
  const int before = link.probesTowardFar();
  EXPECT_TRUE(testing::waitFor([&] { return link.probesTowardFar() > before; },
                               (peerCheck::KeepIdle + peerCheck::AnswerWait) / 2))
      << "no probe: the connection kept the limits of a request waiting for its answer";
}

TEST(BadLink, APasteWhileADownloadFillsTheLinesQueueAnswersOnItsKeptConnectionOnce) {
  const testing::ownNetwork network;
  if (network.unavailable()) GTEST_SKIP() << *network.unavailable();
  if (!testing::haveNginx()) GTEST_SKIP() << "needs Debian's nginx";
  fake::fakeService fake;
  fake.respond([](const fake::seenRequest& r) {
    if (!r.Path.ends_with(".mp4")) return fake::fixtureReply(r);
    fake::fakeReply video;
    video.GeneratedSize = 256 * 1024 * 1024;
    return video;
  });
  const testing::scratchDir dir;
  const apiFront front{dir, fake};
  // A 5 Mbit/s line 40 ms from the service, whose modem queues 3 s of what
  // arrives; the video server sends with CUBIC, which fills any queue. The
  // relay's window is left to the system, as where it is not bounded
  // (Windows, a path whose delay swings), so that the download fills it.
  static constexpr std::uint64_t rate = 5'000'000 / 8;
  testing::packetLink link{{.OneWay = 20ms,
                            .Congestion = "cubic",
                            .TowardNearBytesPerSecond = rate,
                            .TowardNearQueueBytes = testing::queueBytes(rate, 3000ms)}};
  const testing::appServer app =
      testing::startAppServer(link.carry(front.hosts(front.port())), relaySettings{.BoundWindow = false});
  const std::string paste = testing::parseTarget(std::string{fake::fixtureBvid});
  // The API connection is measured while the line is quiet.
  ASSERT_EQ(200u, testing::request(app.Port, paste).Status);

  testing::httpConnection browser(app.Port, 120s);
  browser.send(testing::rawRequest(app.Port, testing::dlTarget(videoAddress)));
  ASSERT_TRUE(browser.readHeader()) << browser.error();
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    try {
      for (std::size_t n = 64 * 1024; !stop && browser.readBody(n); n += 64 * 1024) {
      }
    } catch (const std::exception&) {
      // A download that stalled for the browser's patience: the paste tells.
    }
  });
  bool full = false;
  for (auto deadline = clock_type::now() + 60s; !full && clock_type::now() < deadline;) {
    std::this_thread::sleep_for(1s);
    full = link.queueTowardNear().Longest >= 2500ms;
  }
  const int connections = link.connections();
  const auto start = clock_type::now();
  const auto reply = full ? testing::request(app.Port, paste) : testing::httpResult{};
  const auto took = clock_type::now() - start;
  stop = true;
  reader.join();
  ASSERT_TRUE(full) << "the download did not fill the queue";
  EXPECT_EQ(200u, reply.Status) << reply.Body << " after " << seconds(took);
  EXPECT_EQ(connections, link.connections()) << "a live connection was given up, after " << seconds(took);
  std::vector<testing::frontRequest> logged;
  ASSERT_TRUE(testing::waitFor(
      [&] {
        logged = front.requests();
        return views(front) >= 2;
      },
      30s));
  // Each of the paste's requests reached the service once, on the
  // connection the first paste's did; the download went elsewhere.
  std::map<std::string, int> times;
  for (const auto& r : logged) {
    if (r.Target.ends_with(".mp4")) continue;
    ++times[r.Target];
    EXPECT_EQ(logged[0].Connection, r.Connection) << r.Target << " not on the kept connection";
  }
  for (const auto& [target, n] : times) EXPECT_EQ(2, n) << target;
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
  browser.send(testing::rawRequest(app.Port, testing::dlTarget(videoAddress)));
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
    // Halfway, long after the sender has found the line and the bound has
    // taken hold even on a busy machine, it reads on.
    if (browser.readHeader() && browser.readBody(size / 2)) {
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
