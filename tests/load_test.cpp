// Many browsers at once, and browsers that go away at every step of a relay,
// against the program's own server and handlers in this process, with the
// fake service answering over TLS on loopback.
//
// Every test ends with the process holding no more than it held before it
// began. Three parties share the process, so "before" needs care:
//  - the program's server has a thread and a socket per browser connection,
//    and a relay adds a libcurl handle with its socket to a video server; all
//    of it must be gone once the browsers are;
//  - the program's client for the service API keeps a pool of libcurl handles
//    with their connections open for reuse; the pool grows to the most API
//    requests ever in flight at once and never shrinks;
//  - the fake has a thread per connection for as long as the connection is
//    open (a pooled one stays open for good); a finished thread is joined
//    only when the fake next accepts, but it has closed its socket and ended
//    by then, so it no longer counts as a thread of the process.
// So the TCP sockets are told apart by port (/proc/self/net/tcp): the fake's
// ends of its connections are taken off the counts, one descriptor and one
// thread each; the server's accepted sockets and the browsers' sockets must
// be none; the program's connections to the fake no more than at the start.
// The threads left must be no more than there were before the first request
// (main, the listeners, a sanitizer's own); the descriptors no more than
// after a warm-up of one parse and one relay, which opens the API client's
// first connection and whatever libcurl and OpenSSL set up once. The parse
// load fills the pool to its peak before it starts, so that the pool's
// handles are part of that start. Connection threads end a moment after
// their sockets close, so every check waits for its condition.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/text.h"
#include "tests/fake/fixtures.h"
#include "tests/support/proc_stats.h"
#include "tests/support/world.h"

namespace reelkite {
namespace {

using namespace std::chrono_literals;
using fake::fakeReply;
using fake::seenRequest;
using testing::appPort;
using testing::dlTarget;
using testing::downloadsRunning;
using testing::forever;
using testing::httpConnection;
using testing::rawRequest;
using testing::service;

/// How long a test waits for something that must happen; only a fault takes
/// this long. Generous: under a sanitizer with every browser busy at once,
/// a whole download has to fit into one read's patience.
constexpr auto patience = 120s;

const std::string viewPath = "/x/web-interface/view";
const std::string videoServer = "https://upos-sz-load.bilivideo.com";

bool eventually(auto condition) { return testing::waitFor(condition, patience); }

/// Runs body(0) … body(n - 1), each on a thread of its own, all at once,
/// and waits for every one.
void together(int n, const std::function<void(int)>& body) {
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) threads.emplace_back(body, i);
  for (std::thread& t : threads) t.join();
}

/// What the process holds, with the sockets sorted by whose they are.
struct footprint {
  int Threads = 0;
  int Descriptors = 0;
  int Accepted = 0;   // browser connections the program's server still holds
  int Browsers = 0;   // the test's own ends of them
  int Upstream = 0;   // the program's connections to the fake
  int FakeSide = 0;   // the fake's ends of those, each with its thread
  int Downloads = 0;  // relays the server counts as running

  static footprint now() {
    footprint f;
    const auto open = testing::descriptors();
    f.Threads = testing::threadCount();
    f.Descriptors = open.Count;
    f.Downloads = downloadsRunning();
    const std::uint16_t app = appPort();
    const std::uint16_t tls = service().tlsPort();
    const std::uint16_t plain = service().plainPort();
    for (const testing::tcpSocket& s : open.Tcp) {
      if (s.Listening) continue;
      if (s.LocalPort == app) {
        ++f.Accepted;
      } else if (s.RemotePort == app) {
        ++f.Browsers;
      } else if (s.RemotePort == tls || s.RemotePort == plain) {
        ++f.Upstream;
      } else if (s.LocalPort == tls || s.LocalPort == plain) {
        ++f.FakeSide;
      }
    }
    return f;
  }

  int ownThreads() const { return Threads - FakeSide; }
  int ownDescriptors() const { return Descriptors - FakeSide; }

  std::string text() const {
    return "threads " + std::to_string(Threads) + " (the fake's " + std::to_string(FakeSide) + "), descriptors " +
           std::to_string(Descriptors) + ", accepted " + std::to_string(Accepted) + ", browsers " +
           std::to_string(Browsers) + ", upstream " + std::to_string(Upstream) + ", downloads " +
           std::to_string(Downloads);
  }
};

/// No browser connection left on either end, no relay counted, and no
/// thread beyond those of an idle process and the fake's open connections.
bool quiet(const footprint& f) {
  return f.Accepted == 0 && f.Browsers == 0 && f.Downloads == 0 && f.ownThreads() <= testing::threadsAtStart();
}

/// Holds every caller until `expected` have arrived, so that that many
/// requests are in flight at the same moment; gives up after patience.
class gathering {
 public:
  explicit gathering(int expected) : Expected(expected) {}

  void arriveAndWait() {
    std::unique_lock lock(Lock);
    ++Arrived;
    AllIn.notify_all();
    AllIn.wait_for(lock, patience, [this] { return Arrived >= Expected; });
  }
  bool complete() const {
    std::lock_guard lock(Lock);
    return Arrived >= Expected;
  }

 private:
  mutable std::mutex Lock;
  std::condition_variable AllIn;
  const int Expected;
  int Arrived = 0;
};

/// Video files of any size: "/load/<bytes>.mp4"; a reply held before its
/// header: "/wait/…"; a header announcing 1000 bytes and then nothing:
/// "/header/…"; the first 16 KiB of a file and then nothing: "/stall/…".
/// Everything else as the fixtures answer it.
fakeReply loadReply(const seenRequest& req) {
  const auto under = [&req](const std::string& prefix) { return req.Path.rfind(prefix, 0) == 0; };
  fakeReply r;
  if (under("/load/")) {
    r.Headers = {{"Content-Type", "video/mp4"}};
    r.GeneratedSize = std::stoull(req.Path.substr(6));
  } else if (under("/wait/")) {
    r.Delay = forever;
    r.GeneratedSize = 1000;
  } else if (under("/header/")) {
    r.Headers = {{"Content-Length", "1000"}, {"Accept-Ranges", "bytes"}};
  } else if (under("/stall/")) {
    r = fake::heldVideo(16 * 1024);
  } else {
    r = fake::fixtureReply(req);
  }
  return r;
}

/// Downloads a file of `size` bytes through the relay on a connection of its
/// own; "" when every byte and the framing are right, else what was wrong.
std::string fetchAndCompare(std::uint64_t size) {
  try {
    httpConnection browser(appPort(), patience);
    browser.send(rawRequest(dlTarget(videoServer + "/load/" + std::to_string(size) + ".mp4")));
    if (!browser.readHeader()) return "no reply header: " + browser.error();
    if (!browser.readRest()) return "the body was cut short: " + browser.error();
    const auto res = browser.result();
    if (res.Status != 200) return "status " + std::to_string(res.Status);
    if (res.header("content-length") != std::to_string(size)) return "Content-Length " + res.header("content-length");
    if (res.Body.size() != size) return std::to_string(res.Body.size()) + " bytes";
    if (res.Body != fake::generatedBytes(0, size)) return "the bytes differ from the file's";
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    appPort();
    service().respond(loadReply);
    // One parse and one relay: what the program sets up once for good is
    // then part of the start.
    EXPECT_EQ(200u, testing::parse(std::string{fake::fixtureBvid}).Status);
    EXPECT_EQ("", fetchAndCompare(1000));
    rebase();
    service().clearRequests();
  }

  void TearDown() override { expectSettled(); }

  /// Takes the start of the test from here, once nothing runs.
  void rebase() {
    ASSERT_TRUE(eventually([] { return quiet(footprint::now()); })) << footprint::now().text();
    Start = footprint::now();
  }

  /// The process is back to the start: every connection of the program's
  /// server and every relay's upstream connection closed, their threads ended.
  void expectSettled() {
    const auto settled = [this](const footprint& f) {
      return quiet(f) && f.Upstream <= Start.Upstream && f.ownDescriptors() <= Start.ownDescriptors();
    };
    footprint last;
    EXPECT_TRUE(eventually([&] { return settled(last = footprint::now()); }))
        << "at the start: " << Start.text() << ", idle threads " << testing::threadsAtStart() << "\nnow: " << last.text();
  }

  footprint Start;
};

using LoadRelay = LoadTest;
using LoadParse = LoadTest;
using LoadDisconnect = LoadTest;

TEST_F(LoadRelay, FiftyAtOnceEachGetTheirFileToTheByte) {
  constexpr int browsers = 50;
  // The video server answers none until it has all fifty requests: the
  // relays really run side by side, each in its own server thread.
  const auto allIn = std::make_shared<gathering>(browsers);
  service().respond([allIn](const seenRequest& req) {
    allIn->arriveAndWait();
    return loadReply(req);
  });
  // Sizes differ, so a body delivered to the wrong browser cannot pass.
  const auto sizeFor = [](int i) { return 256 * 1024 + static_cast<std::uint64_t>(i) * (8 * 1024 + 1); };

  std::vector<std::string> failures(browsers);
  together(browsers, [&](int i) { failures[i] = fetchAndCompare(sizeFor(i)); });

  EXPECT_TRUE(allIn->complete()) << "the fifty requests never were upstream at once";
  for (int i = 0; i < browsers; ++i) {
    EXPECT_EQ("", failures[i]) << "browser " << i << ", " << sizeFor(i) << " bytes";
  }
  EXPECT_EQ(std::size_t{browsers}, testing::videoRequests().size());
}

struct plannedParse {
  std::string Link;
  unsigned Status;
  std::string Body;
};

std::string errorBody(const std::string& message) { return "{\"error\":\"" + message + "\"}\n"; }

/// A video id of the right form that no other request uses: "BV1" + kind + 8 digits.
std::string uniqueBvid(char kind, int n) {
  std::string digits = std::to_string(n);
  return "BV1" + std::string(1, kind) + std::string(8 - digits.size(), '0') + digits;
}

std::string pageLink(int page) {
  return "https://www.bilibili.com/video/" + std::string{fake::fixtureBvid} + "?p=" + std::to_string(page);
}

TEST_F(LoadParse, TwentyClientsAgainstASlowAndFailingServiceEachGetTheirOwnAnswer) {
  constexpr int clients = 20;
  constexpr int perClient = 10;

  // What each page parses to when asked alone.
  std::string alone[4];
  for (int page = 1; page <= 3; ++page) {
    const auto res = testing::parse(pageLink(page));
    ASSERT_EQ(200u, res.Status) << res.Body;
    alone[page] = res.Body;
  }

  // Fills the API client's pool to as many handles as there are clients,
  // each with its connection, by holding the view requests until all are in.
  // A parse holds one handle at a time, so the load below needs no more, and
  // the pool's handles and connections are part of its start.
  {
    const auto allIn = std::make_shared<gathering>(clients);
    service().respond([allIn](const seenRequest& req) {
      if (req.Path == viewPath) allIn->arriveAndWait();
      return loadReply(req);
    });
    std::vector<unsigned> statuses(clients);
    together(clients, [&statuses](int c) {
      try {
        statuses[c] = testing::parse(pageLink(1)).Status;
      } catch (const std::exception&) {
        statuses[c] = 0;
      }
    });
    ASSERT_TRUE(allIn->complete());
    ASSERT_EQ(std::vector<unsigned>(clients, 200u), statuses);
    rebase();
  }

  // The service answers every request 20 to 50 ms late; some videos get an
  // HTML refusal, some a not-found code whose message names the video.
  const std::string refusal = fake::fixture("error-412.html");
  service().respond([refusal](const seenRequest& req) {
    fakeReply r;
    const std::string bvid = queryValue(req.Query, "bvid");
    if (req.Path == viewPath && bvid.rfind("BV1H", 0) == 0) {
      r.Status = 412;
      r.Headers = {{"Content-Type", "text/html; charset=utf-8"}};
      r.Body = refusal;
    } else if (req.Path == viewPath && bvid.rfind("BV1C", 0) == 0) {
      r.Headers = {{"Content-Type", "application/json"}};
      r.Body = R"({"code":-404,"message":"没有 )" + bvid + R"(","ttl":1})";
    } else {
      r = loadReply(req);
    }
    r.Delay = 20ms + std::chrono::milliseconds(std::hash<std::string>{}(req.Target) % 31);
    return r;
  });
  service().clearRequests();

  const std::function<plannedParse(int)> kinds[] = {
      [&alone](int) {
        return plannedParse{pageLink(1), 200, alone[1]};
      },
      [&alone](int) {
        return plannedParse{pageLink(2), 200, alone[2]};
      },
      [&alone](int) {
        return plannedParse{pageLink(3), 200, alone[3]};
      },
      [](int n) {
        return plannedParse{uniqueBvid('H', n), 502,
                            errorBody("B 站返回了异常内容 (HTTP 412)，可能被风控，请稍后再试")};
      },
      [](int n) {
        const std::string bvid = uniqueBvid('C', n);
        return plannedParse{"https://www.bilibili.com/video/" + bvid, 400, errorBody("没有 " + bvid + " (-404)")};
      },
  };
  constexpr int kindCount = static_cast<int>(std::size(kinds));
  const auto plan = [&kinds](int n) { return kinds[n % kindCount](n); };

  std::vector<std::vector<std::string>> failures(clients);
  together(clients, [&plan, &failures](int c) {
    for (int k = 0; k < perClient; ++k) {
      const int n = c * perClient + k;
      const plannedParse want = plan(n);
      try {
        const auto res = testing::parse(want.Link);
        if (res.Status != want.Status || res.Body != want.Body ||
            res.header("content-type") != "application/json; charset=utf-8") {
          failures[c].push_back("request " + std::to_string(n) + " (" + want.Link + "): " + std::to_string(res.Status) +
                                " " + res.Body.substr(0, 160));
        }
      } catch (const std::exception& e) {
        failures[c].push_back("request " + std::to_string(n) + " (" + want.Link + "): " + e.what());
      }
    }
  });
  for (int c = 0; c < clients; ++c) {
    std::string all;
    for (const std::string& f : failures[c]) all += "\n  " + f;
    EXPECT_EQ("", all) << "client " << c;
  }

  // Each parse asked for its video once, and a found one for both qualities
  // once each: nothing repeated, nothing lost.
  int views = 0, plays = 0, found = 0;
  for (const seenRequest& r : service().requests()) {
    views += r.Path == viewPath;
    plays += r.Path == "/x/player/playurl";
  }
  for (int n = 0; n < clients * perClient; ++n) found += plan(n).Status == 200;
  EXPECT_EQ(clients * perClient, views);
  EXPECT_EQ(2 * found, plays);
}

/// Waits until the video server has had the request for path.
void untilAsked(const std::string& path) {
  ASSERT_TRUE(eventually([&path] { return !testing::requestsTo(path).empty(); })) << path;
}

std::string dlRequest(const std::string& path, bool close = true) {
  return rawRequest(dlTarget(videoServer + path), "GET", close);
}

/// One way for a browser to leave in the middle of a relay.
struct leaving {
  const char* What;
  const char* Upstream;  // what the video server does, see loadReply
  /// Sends and reads up to the point of leaving, for a video at path on the
  /// video server; the connection is closed after.
  std::function<void(httpConnection&, const std::string& path)> Browser;
  bool Asked;    // the request reaches the video server
  bool Aborted;  // and the video server sees its reply given up
};

const leaving leavings[] = {
    {"in the request line", "/wait/",
     [](httpConnection& b, const std::string& path) { b.send(dlRequest(path).substr(0, 20)); }, false, false},
    {"in the header fields", "/wait/",
     [](httpConnection& b, const std::string& path) {
       const std::string whole = dlRequest(path);
       b.send(whole.substr(0, whole.size() - 2));
     },
     false, false},
    {"while the video server has not answered", "/wait/",
     [](httpConnection& b, const std::string& path) {
       b.send(dlRequest(path));
       untilAsked(path);
     },
     true, true},
    {"right after the header", "/header/",
     [](httpConnection& b, const std::string& path) {
       b.send(dlRequest(path));
       ASSERT_TRUE(b.readHeader()) << b.error();
       EXPECT_EQ(200u, b.result().Status);
     },
     true, false},
    {"in the middle of the body", "/stall/",
     [](httpConnection& b, const std::string& path) {
       b.send(dlRequest(path));
       ASSERT_TRUE(b.readHeader()) << b.error();
       ASSERT_TRUE(b.readBody(1000)) << b.error();
     },
     true, true},
    {"in the middle of the body with a second request behind it", "/stall/",
     [](httpConnection& b, const std::string& path) {
       b.send(dlRequest(path, false) + rawRequest("/api/ping"));
       ASSERT_TRUE(b.readHeader()) << b.error();
       ASSERT_TRUE(b.readBody(1000)) << b.error();
     },
     true, true},
    {"having read all there was, with a second request behind it", "/stall/",
     [](httpConnection& b, const std::string& path) {
       b.send(dlRequest(path, false));
       ASSERT_TRUE(b.readHeader()) << b.error();
       ASSERT_TRUE(b.readBody(16 * 1024)) << b.error();  // the one chunk the video server sends
       ASSERT_EQ(16u * 1024, b.result().Body.size());
       // Nothing unread on this side, so the close is a plain end of input,
       // but the server finds this request ahead of it.
       b.send(rawRequest("/api/ping"));
     },
     true, true},
    {"with a second request sent while the video server has not answered", "/wait/",
     [](httpConnection& b, const std::string& path) {
       b.send(dlRequest(path, false));
       untilAsked(path);
       // Sent after the first was read, so it waits unread in the socket.
       b.send(rawRequest("/api/ping"));
     },
     true, true},
};

/// Each browser asks for a path of its own.
void leave(const leaving& l, int n) {
  httpConnection browser(appPort(), patience);
  l.Browser(browser, std::string{l.Upstream} + std::to_string(n) + ".mp4");
  browser.close();
}

TEST_F(LoadDisconnect, ABrowserGoneAtAnyStepLeavesTheServerAsItWas) {
  // One at a time, with everything checked after each.
  int n = 0;
  for (const leaving& l : leavings) {
    SCOPED_TRACE(l.What);
    service().clearRequests();
    const int abortedBefore = service().abortedByPeer();
    leave(l, n++);
    if (l.Aborted) {
      EXPECT_TRUE(service().waitAbortedByPeer(abortedBefore + 1, patience)) << "the upstream request was left running";
    }
    EXPECT_EQ(204u, testing::request(appPort(), "/api/ping").Status);
    EXPECT_TRUE(eventually([] { return downloadsRunning() == 0; }));
    expectSettled();
    EXPECT_EQ(l.Asked ? 1u : 0u, testing::videoRequests().size());
  }

  // All of them at once, several times over.
  constexpr int rounds = 4;
  constexpr int kinds = static_cast<int>(std::size(leavings));
  const int abortedBefore = service().abortedByPeer();
  int aborts = 0;
  for (const leaving& l : leavings) aborts += rounds * l.Aborted;
  together(rounds * kinds, [first = n](int i) {
    const leaving& l = leavings[i % kinds];
    SCOPED_TRACE(l.What);
    leave(l, first + i);
  });
  EXPECT_TRUE(service().waitAbortedByPeer(abortedBefore + aborts, patience))
      << "given up: " << service().abortedByPeer() - abortedBefore << " of " << aborts;
  EXPECT_EQ(204u, testing::request(appPort(), "/api/ping").Status);
  EXPECT_TRUE(eventually([] { return downloadsRunning() == 0; }));
}

}  // namespace
}  // namespace reelkite
