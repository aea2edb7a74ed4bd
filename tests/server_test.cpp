// The local server through a real socket: host guard, the API routes' guard
// against other sites' pages, routes, the page, ping.

#include <gtest/gtest.h>

#include <chrono>
#include <list>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/server.h"
#include "server/index.h"
#include "server/liveness.h"
#include "tests/fake/fixtures.h"
#include "tests/support/senders.h"
#include "tests/support/table.h"
#include "tests/support/world.h"

namespace reelkite {
namespace {

using testing::appPort;
using testing::request;
using testing::service;


TEST(HostGuard, AdmitsOnlyTheLoopbackNames) {
  struct Case {
    std::string host;
    unsigned status;
  };
  const Case cases[] = {
      {"127.0.0.1:8787", 200},   {"localhost:8787", 200}, {"localhost", 200},        {"127.0.0.1", 200},
      {"[127.0.0.1]:8787", 200}, {"LOCALHOST:8787", 403}, {"[::1]:8787", 403},       {"127.0.0.2:8787", 403},
      {"evil.example", 403},     {"localhost.:80", 403},  {"localhost:8787:1", 403}, {"", 403},
      {"[localhost]", 403},      {"localhost:", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const auto res = request(appPort(), "/", {{"Host", c.host}});
    EXPECT_EQ(c.status, res.Status);
    if (c.status == 403) {
      EXPECT_EQ("forbidden\n", res.Body);
      EXPECT_EQ("text/plain; charset=utf-8", res.header("content-type"));
      EXPECT_EQ("nosniff", res.header("x-content-type-options"));
    }
  }
}

TEST(HostGuard, AbsoluteTargetsAreGuardedByTheirOwnHost) {
  const auto refused = request(appPort(), "http://evil.example/", {{"Host", "127.0.0.1"}});
  EXPECT_EQ(403u, refused.Status);
  const auto admitted = request(appPort(), "http://localhost:1/api/nothing?x=1", {{"Host", "evil.example"}});
  EXPECT_EQ(404u, admitted.Status);  // routed by the absolute target's path
  EXPECT_EQ(200u, request(appPort(), "http://127.0.0.1/?q", {{"Host", "evil"}}).Status);
}

TEST(HostGuard, RefusedQuitDoesNothing) {
  // A foreign host never reaches the quit handler: the process is still here.
  EXPECT_EQ(403u, request(appPort(), "/api/quit", {{"Host", "evil.example:8787"}}).Status);
  EXPECT_EQ(204u, request(appPort(), "/api/ping").Status);
}

// Quits end the process they are answered in: program_test sends them.
TEST(OwnPageOnly, ApiRoutesActOnlyForThePageTheAddressBarAndTools) {
  service().respond(fake::fixtureReply);
  service().clearRequests();
  int row = 0;
  for (const testing::sender& s : testing::senders()) {
    SCOPED_TRACE(s.Name);
    // A server of its own, whose ping clock only this sender's ping can move.
    const testing::appServer fresh = testing::startAppServer(service().hosts());
    const auto ask = [&](const std::string& target) { return request(fresh.Port, target, s.fields()); };
    const auto expectRefused = [](const testing::httpResult& res) {
      EXPECT_EQ(403u, res.Status);
      EXPECT_EQ("forbidden\n", res.Body.substr(0, 64));  // not a video's worth of bytes in a message
      EXPECT_EQ("text/plain; charset=utf-8", res.header("content-type"));
    };

    const auto parse = ask("/api/parse");
    if (s.Admitted) {
      EXPECT_EQ(400u, parse.Status);  // the handler's own answer: no link given
    } else {
      expectRefused(parse);
    }

    const auto ping = ask("/api/ping");
    EXPECT_EQ(s.Admitted ? 204u : 403u, ping.Status);
    EXPECT_EQ(s.Admitted, fresh.Alive->lastPing() != 0) << "the ping clock";

    const std::string path = "/own-page-" + std::to_string(++row) + ".mp4";
    const auto download = ask(testing::dlTarget("https://cn-gd.bilivideo.com" + path));
    if (s.Admitted) {
      EXPECT_EQ(200u, download.Status);
      EXPECT_EQ(fake::fixtureVideoSize, download.Body.size());
    } else {
      expectRefused(download);
    }
    EXPECT_EQ(s.Admitted ? 1u : 0u, testing::requestsTo(path).size()) << "requests the video server saw";

    // The page is served to any navigation, and no page may frame it.
    const auto page = ask("/?from=anywhere");
    EXPECT_EQ(200u, page.Status);
    EXPECT_EQ(pageDocument(), page.Body);
    EXPECT_EQ("frame-ancestors 'none'", page.header("content-security-policy"));
    EXPECT_EQ("DENY", page.header("x-frame-options"));
    EXPECT_EQ(404u, ask("/api/other").Status);
  }
}

TEST(Routes, PageOnlyAtTheRoot) {
  for (const std::string method : {"GET", "POST", "PUT"}) {
    for (const std::string target : {"/", "/?x=1&y"}) {
      SCOPED_TRACE(method + " " + target);
      const auto res = request(appPort(), target, {}, method);
      EXPECT_EQ(200u, res.Status);
      EXPECT_EQ("text/html; charset=utf-8", res.header("content-type"));
      EXPECT_EQ(pageDocument(), res.Body);
    }
  }
  const auto head = request(appPort(), "/", {}, "HEAD");
  EXPECT_EQ(200u, head.Status);
  EXPECT_EQ(std::to_string(pageDocument().size()), head.header("content-length"));

  for (const std::string target : {"/index.html", "/favicon.ico", "/api/parse/", "/api/ping/x", "/api", "//"}) {
    SCOPED_TRACE(target);
    const auto res = request(appPort(), target);
    EXPECT_EQ(404u, res.Status);
    EXPECT_EQ("404 page not found\n", res.Body);
    EXPECT_EQ("text/plain; charset=utf-8", res.header("content-type"));
    EXPECT_FALSE(res.has("transfer-encoding"));
  }
}

TEST(Routes, PingAnswers204ToAnyMethodAndQuery) {
  for (const std::string method : {"GET", "POST", "HEAD"}) {
    SCOPED_TRACE(method);
    // A server of its own, never pinged before.
    const testing::appServer fresh = testing::startAppServer(serviceHosts{});
    const auto res = request(fresh.Port, "/api/ping?x=1", {}, method);
    EXPECT_EQ(204u, res.Status);
    EXPECT_EQ("", res.Body);
    EXPECT_FALSE(res.has("content-length"));
    EXPECT_GT(fresh.Alive->lastPing(), 1'700'000'000);
  }
}

TEST(Routes, ParseWithoutLinkAsksForOne) {
  for (const std::string target :
       {"/api/parse", "/api/parse?url=", "/api/parse?url=%20%0A%E3%80%80", "/api/parse?url=+"}) {
    SCOPED_TRACE(target);
    const auto res = request(appPort(), target);
    EXPECT_EQ(400u, res.Status);
    EXPECT_EQ("application/json; charset=utf-8", res.header("content-type"));
    EXPECT_EQ("{\"error\":\"请输入视频链接\"}\n", res.Body);
  }
}

TEST(Routes, OversizedAndMalformedRequestsGetAnAnswer) {
  // A pasted text of a megabyte is read and answered like any other.
  const auto big = request(appPort(), "/api/parse?url=" + std::string(1 << 20, 'x'));
  EXPECT_EQ(400u, big.Status);
  EXPECT_EQ("{\"error\":\"没有识别到 B 站视频链接（需要包含 BV 号）\"}\n", big.Body);
  // Past the header limit: a clear refusal, not a dropped connection.
  const auto huge = request(appPort(), "/api/parse?url=" + std::string(9 << 20, 'x'));
  EXPECT_EQ(431u, huge.Status);
  // One field longer than a header field can hold, though the header is within its limit.
  const auto longField = request(appPort(), "/", {{"X-Long", std::string(70'000, 'x')}});
  EXPECT_EQ(431u, longField.Status);
  EXPECT_EQ(204u, request(appPort(), "/api/ping").Status);

  const auto noHost = testing::exchange(appPort(), "GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(400u, noHost.Status);
  const auto http10 = testing::exchange(appPort(), "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(403u, http10.Status);  // no host named at all
}

TEST(Routes, InvalidUtf8AndNulInTheLinkAreAnsweredAsText) {
  const auto res = request(appPort(), "/api/parse?url=%FF%00%3Cb%3E%E8%A7");
  EXPECT_EQ(400u, res.Status);
  EXPECT_EQ("{\"error\":\"没有识别到 B 站视频链接（需要包含 BV 号）\"}\n", res.Body);
}

TEST(SplitHostPort, BehavesLikeTheUsualSplit) {
  const testing::mapping<std::string_view> cases[] = {
      {"a:1", "a"},         {"a", "a"},       {"[::1]:80", "::1"}, {"[a]", "[a]"}, {"a:b:c", "a:b:c"},
      {"[a]x:1", "[a]x:1"}, {"a]:1", "a]:1"}, {"[a:1", "[a:1"},    {":80", ""},    {"a:", "a"},
  };
  testing::expectEach(cases, hostOfHostPort);
}

TEST(Routes, AHandlerThatThrowsCostsOnlyItsOwnReply) {
  // Handlers that fail before and after their reply has begun.
  static const std::uint16_t faulty = testing::startServer(routeTable({
        {"/before", [](reply&, const reelkite::request&) { throw std::length_error("field too large"); }},
        {"/midway",
         [](reply& w, const reelkite::request&) {
           w.start(200, 10);
           w.write("abc");
           throw std::runtime_error("lost the upstream");
         }},
        {"/", [](reply& w, const reelkite::request&) { w.send(200, "fine"); }},
  }));

  const auto before = request(faulty, "/before");
  EXPECT_EQ(500u, before.Status);
  EXPECT_EQ("500 Internal Server Error\n", before.Body);
  EXPECT_EQ("text/plain; charset=utf-8", before.header("content-type"));
  EXPECT_EQ("close", before.header("connection"));

  // Once the reply has begun there is nothing to correct it with: the
  // connection ends, and the browser sees a body shorter than announced.
  testing::httpConnection browser(faulty);
  browser.send("GET /midway HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(browser.readHeader()) << browser.error();
  EXPECT_EQ(200u, browser.result().Status);
  EXPECT_FALSE(browser.readRest());
  EXPECT_EQ("abc", browser.result().Body);

  EXPECT_EQ("fine", request(faulty, "/").Body);
}

/// The two clocks the watchdog reads, moved by hand. Time awake and a clock
/// set both move the wall clock alone; a sleep moves it and the time asleep.
struct handClocks {
  std::chrono::system_clock::time_point Wall{std::chrono::seconds(1'800'000'000)};
  std::chrono::nanoseconds Asleep = std::chrono::hours(30);  // the machine has slept before
  livenessClocks clocks() {
    return {[this] { return Wall; }, [this] { return Asleep; }};
  }
};

TEST(Watchdog, EndsOnlyAfterMoreThanTheLimitWithNoDownload) {
  using namespace std::chrono;
  const auto limit = seconds(180);
  struct Case {
    nanoseconds idle;
    std::int32_t downloads;
    bool expired;
  };
  const Case cases[] = {
      {seconds(179), 0, false},  {seconds(180), 0, false}, {seconds(180) + nanoseconds(1), 0, true},
      {seconds(181), 1, false},  {hours(5), 2, false},     {hours(5), 0, true},
      {-seconds(600), 0, false},  // a clock set back only delays the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(duration_cast<milliseconds>(c.idle).count());
    handClocks hand;
    liveness alive{hand.clocks()};
    alive.touch();
    hand.Wall += c.idle;
    std::list<countedDownload> running;
    for (std::int32_t i = 0; i < c.downloads; ++i) running.emplace_back(alive.downloads());
    EXPECT_EQ(c.expired, idleExpired(alive, limit));
  }
}

TEST(Watchdog, TimeAsleepIsNotIdleButASetClockIs) {
  using namespace std::chrono;
  const auto limit = seconds(180);
  // What the machine goes through, in order: awake (time passing, or the
  // clock set forward or back by that much) or asleep.
  struct span {
    bool asleep;
    nanoseconds length;
  };
  const auto awake = [](nanoseconds length) { return span{false, length}; };
  const auto asleep = [](nanoseconds length) { return span{true, length}; };
  struct Case {
    std::string name;
    std::vector<span> beforePing, afterPing;
    bool expired;
  };
  const Case cases[] = {
      {"a tick right after 10 min asleep", {}, {asleep(minutes(10)), awake(seconds(1))}, false},
      {"awake 100 s, asleep 10 min, a tick 60 s after waking",
       {},
       {awake(seconds(100)), asleep(minutes(10)), awake(seconds(60))},
       false},
      {"asleep twice, 179 s awake in all",
       {},
       {asleep(hours(8)), awake(seconds(100)), asleep(minutes(5)), awake(seconds(79))},
       false},
      {"181 s awake", {}, {awake(seconds(181))}, true},
      {"181 s awake after 10 min asleep", {}, {asleep(minutes(10)), awake(seconds(181))}, true},
      {"181 s awake around 10 min asleep", {}, {awake(seconds(90)), asleep(minutes(10)), awake(seconds(91))}, true},
      {"10 min asleep before the ping, 181 s awake since", {asleep(minutes(10))}, {awake(seconds(181))}, true},
      {"the clock set forward 600 s", {}, {awake(seconds(600))}, true},
      {"the clock set back 600 s, 780 s awake", {}, {awake(-seconds(600)), awake(seconds(780))}, false},
      {"the clock set back 600 s, 781 s awake", {}, {awake(-seconds(600)), awake(seconds(781))}, true},
      {"asleep 10 min with the clock set forward 600 s", {}, {asleep(minutes(10)), awake(seconds(600))}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handClocks hand;
    const auto live = [&hand](const std::vector<span>& spans) {
      for (const span& s : spans) {
        hand.Wall += s.length;
        if (s.asleep) hand.Asleep += s.length;
      }
    };
    liveness alive{hand.clocks()};
    alive.touch();  // start-up
    live(c.beforePing);
    alive.touch();
    // The ping's Unix second, whatever the sleeps before it.
    EXPECT_EQ(floor<seconds>(hand.Wall.time_since_epoch()).count(), alive.lastPing());
    live(c.afterPing);
    EXPECT_EQ(c.expired, idleExpired(alive, limit));
  }
}

TEST(Watchdog, ASleepBetweenTheTwoClockReadsNeverLengthensTheIdleTime) {
  using namespace std::chrono;
  // The machine suspends for ten minutes right after the first of the two
  // reads of a touch, or of an idle check; 100 s awake between them.
  for (const bool inTouch : {true, false}) {
    SCOPED_TRACE(inTouch ? "asleep within the touch" : "asleep within the idle check");
    handClocks hand;
    bool armed = false;
    const auto read = [&](auto value) {
      if (armed) {
        armed = false;
        hand.Wall += minutes(10);
        hand.Asleep += minutes(10);
      }
      return value;
    };
    liveness alive{{[&] { return read(hand.Wall); }, [&] { return read(hand.Asleep); }}};
    armed = inTouch;
    alive.touch();
    hand.Wall += seconds(100);
    armed = !inTouch;
    EXPECT_LE(alive.idleTime(), seconds(100));
  }
}

}  // namespace
}  // namespace reelkite
