// The network changing under the program: every open connection dropped
// without a FIN or a reset, as a VPN switched on, another Wi-Fi or a laptop
// waking does, while new connections pass.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "libcurl/connections.h"
#include "tests/fake/fixtures.h"
#include "tests/support/nginx.h"
#include "tests/support/tcp_link.h"
#include "tests/support/world.h"

namespace reelkite {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using testing::apiFront;

// Half the exchange limit: a paste that waited on the dead connection until
// the limit took twice this, one that found it dead takes seconds.
constexpr auto foundInSeconds = 10s;

// The program against nginx before the fake, 200 ms away.
struct distantFront {
  explicit distantFront(apiFront::protocols offered) : Front(Dir, Fake, offered) { Fake.respond(fake::fixtureReply); }

  fake::fakeService Fake;
  const testing::scratchDir Dir;
  const apiFront Front;
  testing::tcpLink Link{Front.port(), 100ms};
  const std::uint16_t Port = testing::startAppServer(Front.hosts(Link.port())).Port;
};

TEST(SilentDrop, APasteRightAfterItFindsTheDeadConnectionAndAnswers) {
  if (!testing::haveNginx()) GTEST_SKIP() << "needs Debian's nginx";
  for (const auto offered : {apiFront::protocols::h2AndHttp11, apiFront::protocols::http11Only}) {
    SCOPED_TRACE(offered == apiFront::protocols::h2AndHttp11 ? "h2" : "HTTP/1.1");
    distantFront w{offered};
    const std::string paste = testing::parseTarget(std::string{fake::fixtureBvid});
    ASSERT_EQ(200u, testing::request(w.Port, paste).Status);
    const int before = w.Link.connections();

    w.Link.dropSilently();
    const auto start = clock_type::now();
    const auto after = testing::request(w.Port, paste);
    const auto took = clock_type::now() - start;
    EXPECT_EQ(200u, after.Status) << after.Body;
    EXPECT_LT(took, foundInSeconds);
    EXPECT_GT(w.Link.connections(), before);

    // And the one after rides the new connections.
    const int reconnected = w.Link.connections();
    EXPECT_EQ(200u, testing::request(w.Port, paste).Status);
    EXPECT_EQ(reconnected, w.Link.connections());
  }
}

TEST(SilentDrop, ThePagesPingsReplaceTheDeadConnectionBeforeTheNextPaste) {
  if (!testing::haveNginx()) GTEST_SKIP() << "needs Debian's nginx";
  for (const auto offered : {apiFront::protocols::h2AndHttp11, apiFront::protocols::http11Only}) {
    SCOPED_TRACE(offered == apiFront::protocols::h2AndHttp11 ? "h2" : "HTTP/1.1");
    distantFront w{offered};
    const std::string paste = testing::parseTarget(std::string{fake::fixtureBvid});
    ASSERT_EQ(200u, testing::request(w.Port, paste).Status);
    const int before = w.Link.connections();
    const std::size_t warmsBefore = w.Front.requests().size();

    // The page pings every ten seconds; here every half second, so that the
    // wait is the probes' alone. Long after the API host was last used, a
    // ping finds the connection dead and opens another.
    w.Link.dropSilently();
    const bool replaced = testing::waitFor(
        [&] {
          EXPECT_EQ(204u, testing::request(w.Port, "/api/ping").Status);
          std::this_thread::sleep_for(500ms);
          return w.Link.connections() > before && w.Front.requests().size() > warmsBefore;
        },
        peerCheck::KeepWindow + 10s);
    ASSERT_TRUE(replaced) << "no connection opened in the pings after the drop";
    EXPECT_EQ("/", w.Front.requests().back().Target);

    // The paste then rides it: no request waits on the dead one.
    const auto start = clock_type::now();
    EXPECT_EQ(200u, testing::request(w.Port, paste).Status);
    EXPECT_LT(clock_type::now() - start, foundInSeconds);
  }
}

const std::string videoAddress = "https://upos-sz-mirrorcos.bilivideo.com/upgcxcode/27000102-1-208.mp4";

// A relay of one's own against a fake video server of its own, reached
// straight or through a link.
class SilentDropRelay : public ::testing::Test {
 protected:
  // The program's server with every https host reached at port.
  testing::appServer serverVia(std::uint16_t port) {
    serviceHosts hosts = Fake.hosts();
    for (std::string& entry : hosts.ConnectTo) {
      if (entry.starts_with("::")) entry = "::127.0.0.1:" + std::to_string(port);
    }
    return testing::startAppServer(hosts);
  }

  fake::fakeService Fake;
};

TEST_F(SilentDropRelay, ADownloadWhoseVideoServerWentSilentEndsWithTheBytesBefore) {
  // A file that takes minutes to send, so that the drop finds it mid-body.
  Fake.respond([](const fake::seenRequest&) {
    fake::fakeReply r;
    r.GeneratedSize = 64 * 1024 * 1024;
    r.ChunkSize = 16 * 1024;
    r.ChunkDelay = 50ms;
    return r;
  });
  testing::tcpLink link{Fake.tlsPort(), 100ms};
  const testing::appServer app = serverVia(link.port());
  // The browser gives up after a minute: a relay left waiting on the dead
  // connection fails the test there.
  testing::httpConnection browser(app.Port, 60s);
  browser.send(testing::rawRequest(app.Port, testing::dlTarget(videoAddress)));
  ASSERT_TRUE(browser.readHeader()) << browser.error();
  ASSERT_TRUE(browser.readBody(64 * 1024)) << browser.error();
  const std::size_t before = browser.result().Body.size();

  link.dropSilently();
  EXPECT_FALSE(browser.readRest()) << "the download looked complete";
  const std::string body = browser.result().Body;
  EXPECT_GE(body.size(), before);
  EXPECT_TRUE(body == fake::generatedBytes(0, body.size())) << "what arrived is not the file's start";
  EXPECT_TRUE(testing::waitFor([&] { return app.Alive->downloads().running() == 0; }, 10s));
}

TEST_F(SilentDropRelay, ABrowserPausedLongerThanTheChecksStillGetsTheWholeFile) {
  static constexpr std::uint64_t size = 64 * 1024 * 1024;
  Fake.respond([](const fake::seenRequest&) {
    fake::fakeReply r;
    r.GeneratedSize = size;
    r.ChunkSize = 256 * 1024;
    return r;
  });
  const testing::appServer app = serverVia(Fake.tlsPort());
  testing::httpConnection browser(app.Port, 120s);
  browser.send(testing::rawRequest(app.Port, testing::dlTarget(videoAddress)));
  ASSERT_TRUE(browser.readHeader()) << browser.error();
  ASSERT_TRUE(browser.readBody(1)) << browser.error();
  // Past the time a dead video server would have been given up: the relay
  // and the video server both wait on the paused browser meanwhile.
  std::this_thread::sleep_for(peerCheck::KeepIdle + peerCheck::KeepCount * peerCheck::KeepInterval + 3s);
  ASSERT_TRUE(browser.readRest()) << browser.error();
  ASSERT_EQ(size, browser.result().Body.size());
  EXPECT_TRUE(browser.result().Body == fake::generatedBytes(0, size)) << "bytes lost or changed in the pause";
}

}  // namespace
}  // namespace reelkite
