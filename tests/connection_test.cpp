// The connection to the API host: opened when the page is served, kept in
// use by the page's pings, and shared by every request of a resolution.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "http/text.h"
#include "libcurl/connections.h"
#include "tests/fake/fixtures.h"
#include "tests/support/nginx.h"
#include "tests/support/tcp_link.h"
#include "tests/support/world.h"

namespace reelkite {
namespace {

using namespace std::chrono_literals;
using fake::fakeReply;
using fake::seenRequest;
using testing::requestsTo;
using testing::service;

// A video offered in one quality only: its resolution makes two requests,
// one after the other, so over HTTP/1.1 too it needs one connection.
fakeReply singleQuality(const seenRequest& r) {
  if (r.Path != "/x/player/playurl") return fake::fixtureReply(r);
  fakeReply reply;
  reply.Body = R"({"code":0,"data":{"quality":64,"accept_quality":[64],"accept_description":["高清"],)"
               R"("durl":[{"url":"https://v.bilivideo.com/64.mp4","size":1}]}})";
  return reply;
}

TEST(ServiceConnection, ServingThePageOpensItWithOneSmallRequestAndNothingElse) {
  const std::uint16_t port = testing::appPort();
  service().respond(fake::fixtureReply);
  service().clearRequests();

  ASSERT_EQ(200u, testing::request(port, "/").Status);
  ASSERT_TRUE(testing::waitFor([] { return !service().requests().empty(); }, 30s));
  // The page pings at once and every ten seconds; none of that reaches the
  // service while the connection is fresh.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(204u, testing::request(port, "/api/ping").Status);
  ASSERT_EQ(200u, testing::request(port, "/").Status);

  const auto seen = service().requests();
  ASSERT_EQ(1u, seen.size());
  const seenRequest& warm = seen[0];
  EXPECT_EQ("HEAD", warm.Method);
  EXPECT_EQ("/", warm.Target);
  EXPECT_EQ("api.bilibili.com", warm.Host);
  EXPECT_EQ(std::string{browserUserAgent}, warm.header("user-agent"));
  EXPECT_EQ("https://www.bilibili.com/", warm.header("referer"));
  EXPECT_EQ("", warm.header("cookie"));

  // The paste then finds the connection ready.
  ASSERT_EQ(200u, testing::parse("BV1Qx4y1c7Kp").Status);
  const auto view = requestsTo("/x/web-interface/view");
  ASSERT_EQ(1u, view.size());
  EXPECT_EQ(warm.Connection, view[0].Connection);
  EXPECT_EQ(warm.Connection, requestsTo("/x/player/playurl").at(0).Connection);
}

TEST(ServiceConnection, PingsKeepItPastTheIdleLimitAndNothingElseDoes) {
  // An idle limit of a second and pings that find the connection quiet after
  // a third of one, so that the test waits seconds, not minutes.
  serviceHosts hosts = service().hosts();
  hosts.IdleLimit = 1s;
  hosts.KeepWarmAfter = 300ms;
  const std::uint16_t port = testing::startAppServer(hosts).Port;
  service().respond(singleQuality);
  const auto parse = [port] {
    service().clearRequests();
    EXPECT_EQ(200u, testing::request(port, testing::parseTarget("BV1Qx4y1c7Kp")).Status);
    return requestsTo("/x/web-interface/view").at(0).Connection;
  };
  // libcurl counts idle time in whole seconds and drops a connection idle
  // for more than the limit: this spell is well past it.
  const auto spell = 3500ms;

  const std::uint64_t first = parse();
  for (auto end = std::chrono::steady_clock::now() + spell; std::chrono::steady_clock::now() < end;) {
    ASSERT_EQ(204u, testing::request(port, "/api/ping").Status);
    std::this_thread::sleep_for(100ms);
  }
  const int before = service().connections();
  EXPECT_EQ(first, parse());
  EXPECT_EQ(before, service().connections());

  // Without the page, the same spell ends the connection's use.
  std::this_thread::sleep_for(spell);
  EXPECT_NE(first, parse());
}

// Offers four qualities and holds every play-URL request but the first
// until three wait together, which only happens when they are in flight
// side by side.
class sideBySide {
 public:
  fakeReply operator()(const seenRequest& r) {
    if (r.Path != "/x/player/playurl") return fake::fixtureReply(r);
    const std::string qn = queryValue(r.Query, "qn");
    if (qn != "64") {
      std::unique_lock hold{Lock};
      MostAtOnce = std::max(MostAtOnce, ++Waiting);
      Changed.notify_all();
      Changed.wait_for(hold, 20s, [this] { return MostAtOnce >= 3; });
      --Waiting;
    }
    fakeReply reply;
    reply.Body = R"({"code":0,"data":{"quality":)" + qn +
                 R"(,"accept_quality":[80,64,32,16],"accept_description":["超清","高清","清晰","流畅"],)"
                 R"("durl":[{"url":"https://v.bilivideo.com/)" +
                 qn + R"(.mp4","size":1}]}})";
    return reply;
  }
  /// The most requests held at once since the last call.
  int mostAtOnce() {
    const std::lock_guard hold{Lock};
    return std::exchange(MostAtOnce, 0);
  }

 private:
  std::mutex Lock;
  std::condition_variable Changed;
  int Waiting = 0;
  int MostAtOnce = 0;
};

// The program against nginx before a fake that holds side-by-side requests,
// through a link that counts the connections the program opens.
struct frontWorld {
  explicit frontWorld(testing::apiFront::protocols offered) : Front(Dir, Fake, offered) {
    Fake.respond([this](const seenRequest& r) { return Held(r); });
  }

  fake::fakeService Fake;
  sideBySide Held;
  const testing::scratchDir Dir;
  const testing::apiFront Front;
  const testing::tcpLink Link{Front.port()};
  const std::uint16_t Port = testing::startAppServer(Front.hosts(Link.port())).Port;
};

TEST(ServiceConnection, OverHttp2EveryRequestOfEveryResolutionSharesOne) {
  if (!testing::haveNginx()) GTEST_SKIP() << "needs Debian's nginx";
  frontWorld w{testing::apiFront::protocols::h2AndHttp11};

  ASSERT_EQ(200u, testing::request(w.Port, "/").Status);
  ASSERT_TRUE(testing::waitFor([&] { return w.Front.requests().size() == 1; }, 30s));
  EXPECT_EQ("/", w.Front.requests()[0].Target);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(200u, testing::request(w.Port, testing::parseTarget("BV1Qx4y1c7Kp")).Status);
    EXPECT_EQ(3, w.Held.mostAtOnce());
  }

  // The small request, then a view and four play-URL requests per resolution.
  ASSERT_TRUE(testing::waitFor([&] { return w.Front.requests().size() == 11; }, 30s));
  std::set<unsigned long> connections;
  for (const auto& r : w.Front.requests()) {
    connections.insert(r.Connection);
    EXPECT_EQ("HTTP/2.0", r.Protocol) << r.Target;
  }
  EXPECT_EQ(1u, connections.size());
  EXPECT_EQ(1, w.Link.connections());
}

TEST(ServiceConnection, OverHttp11SideBySideRequestsTakeAConnectionEach) {
  if (!testing::haveNginx()) GTEST_SKIP() << "needs Debian's nginx";
  frontWorld w{testing::apiFront::protocols::http11Only};

  ASSERT_EQ(200u, testing::request(w.Port, testing::parseTarget("BV1Qx4y1c7Kp")).Status);
  EXPECT_EQ(3, w.Held.mostAtOnce());
  EXPECT_EQ(3, w.Link.connections());  // the first carried the view and the first answer, then one worker
}

TEST(ServiceConnection, AStreamALiveServerResetIsReportedAsItIsAndNotSentAgain) {
  if (!testing::haveNginx()) GTEST_SKIP() << "needs Debian's nginx";
  frontWorld w{testing::apiFront::protocols::h2AndHttp11};
  // The page's small request makes the connection a kept one that answered.
  ASSERT_EQ(200u, testing::request(w.Port, "/").Status);
  ASSERT_TRUE(testing::waitFor([&] { return w.Front.requests().size() == 1; }, 30s));

  const auto reply = testing::request(w.Port, testing::parseTarget(std::string{testing::frontResetBvid}));
  EXPECT_EQ(502u, reply.Status);
  EXPECT_NE(std::string::npos, reply.Body.find("was not closed cleanly")) << reply.Body;
  const auto logged = w.Front.requests();
  const auto views = std::count_if(logged.begin(), logged.end(), [](const testing::frontRequest& r) {
    return r.Target.find(testing::frontResetBvid) != std::string::npos;
  });
  EXPECT_EQ(1, views);
  EXPECT_EQ(1, w.Link.connections());
}

// The time a request's data may wait for its acknowledgement, from what the
// connection's own system measured of its link.
TEST(PeerCheck, ARequestWaitsForItsAcknowledgementAsLongAsItsLinkNeeds) {
  using std::chrono::microseconds;
  const struct {
    microseconds RoundTrip, Retransmit;
    std::chrono::milliseconds Limit;
  } cases[] = {
      {0us, 0us, peerCheck::AckAtMost},      // nothing known: the most
      {50ms, 250ms, peerCheck::AckAtLeast},  // a near link: never less than the least
      {200ms, 420ms, 2100ms},                // five retransmission timeouts
      {200ms, 0us, 2000ms},                  // estimated from the trip: 400 ms
      {1200ms, 1500ms, 7500ms},
      {2500ms, 0us, peerCheck::AckAtMost},  // 5 s each: capped at the quiet window
      {2500ms, 7500ms, peerCheck::AckAtMost},
      {17us, 204000us, peerCheck::AckAtLeast},  // loopback as Linux has it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.RoundTrip.count()) + " us, " + std::to_string(c.Retransmit.count()) + " us");
    EXPECT_EQ(c.Limit, ackLimit({c.RoundTrip, c.Retransmit}));
  }
}

}  // namespace
}  // namespace reelkite
