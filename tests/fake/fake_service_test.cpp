// The fake seen from a real libcurl client with certificate checks on.

#include "tests/fake/fake_service.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace reelkite::fake {
namespace {

using namespace std::chrono_literals;

/// Only keeps a broken fake from hanging the run; nothing waits this long when it works.
constexpr auto hangGuard = 60s;

const std::string apiUrl = "https://api.bilibili.com/x/web-interface/view?bvid=BV1xx";
// Tests that loop over both addresses run their cases once through the TLS listener and once
// through the plain one.
const std::string shortLinkUrl = "http://b23.tv/abc";

struct fetched {
  // Code tells how the transfer ended and Status what the server said. Status stays 0 when no
  // reply arrived, as after a failed handshake.
  CURLcode Code = CURLE_OK;
  long Status = 0;
  std::string Body;
};

// libcurl's write callback. Returning anything but the full size * count would make libcurl abort
// the transfer with a write error.
std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

/// One easy handle aimed at the fake the way the program aims its own.
class client {
 public:
  // With trustTestCa false, CAINFO is left alone and libcurl falls back to its default trust
  // store, which does not know the test CA.
  explicit client(const fakeService& fake, bool trustTestCa = true) : Handle(curl_easy_init()) {
    const serviceHosts hosts = fake.hosts();
    // curl_slist_append returns the head of the list, usually the same pointer it was given.
    // release() gives up ownership first, since reset() would otherwise free the list that was
    // just extended.
    for (const auto& entry : hosts.ConnectTo) ConnectTo.reset(curl_slist_append(ConnectTo.release(), entry.c_str()));
    // libcurl keeps the pointer and does not copy the list, so ConnectTo has to stay alive as long
    // as transfers run.
    curl_easy_setopt(h(), CURLOPT_CONNECT_TO, ConnectTo.get());
    if (trustTestCa) curl_easy_setopt(h(), CURLOPT_CAINFO, hosts.CaFile.c_str());
    curl_easy_setopt(h(), CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h(), CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h(), CURLOPT_PROXY, "");  // never a proxy from the environment
    curl_easy_setopt(h(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h(), CURLOPT_WRITEFUNCTION, appendBody);
    // The handle holds the address of Result.Body, so a client must stay where it was built.
    curl_easy_setopt(h(), CURLOPT_WRITEDATA, &Result.Body);
  }

  CURL* h() const { return Handle.get(); }

  /// Sets up a GET of url with the extra headers; perform() or a multi handle runs it.
  void prepare(const std::string& url, const std::vector<std::string>& headers = {}) {
    // Frees the old list while the handle still points at it. That holds only because no transfer
    // runs before the new list is set below.
    Headers.reset();
    for (const auto& header : headers) Headers.reset(curl_slist_append(Headers.release(), header.c_str()));
    curl_easy_setopt(h(), CURLOPT_HTTPHEADER, Headers.get());
    curl_easy_setopt(h(), CURLOPT_URL, url.c_str());
    // Assigns in place, so the address given to CURLOPT_WRITEDATA stays good and the body of the
    // last transfer does not run into the next.
    Result = {};
  }

  // Blocks until the transfer ends and returns a copy, so a result outlives the next get() on the
  // same client.
  fetched get(const std::string& url, const std::vector<std::string>& headers = {}) {
    prepare(url, headers);
    Result.Code = curl_easy_perform(h());
    curl_easy_getinfo(h(), CURLINFO_RESPONSE_CODE, &Result.Status);
    return Result;
  }

  /// The first value of a response header, or "" without one.
  std::string header(const char* name) const {
    curl_header* found = nullptr;
    // Index 0 is the first header of that name, and -1 asks for the last request of the transfer.
    // The value belongs to the handle, hence the copy into a string.
    if (curl_easy_header(h(), name, 0, CURLH_HEADER, -1, &found) != CURLHE_OK) return "";
    return found->value;
  }

  // Counts new connections made by the last transfer alone: 0 means that it reused an open one.
  long connectionsOpened() const {
    long count = 0;
    curl_easy_getinfo(h(), CURLINFO_NUM_CONNECTS, &count);
    return count;
  }

  // Grows while a transfer runs, because appendBody writes straight into Result.Body. It is read
  // on the thread that drives the transfer.
  std::size_t received() const { return Result.Body.size(); }

  /// The port the last transfer connected to.
  std::uint16_t port() const {
    long port = 0;
    curl_easy_getinfo(h(), CURLINFO_PRIMARY_PORT, &port);
    return static_cast<std::uint16_t>(port);
  }

 private:
  curlEasy Handle;
  curlList ConnectTo;
  curlList Headers;
  fetched Result;
};

/// Runs one transfer on a multi handle step by step, so a test can drop it midway.
class steppedTransfer {
 public:
  // The client must be prepared before the first step and must outlive this object, whose
  // destructor still takes the handle out of Multi.
  explicit steppedTransfer(client& c) : Multi(curl_multi_init()), Client(c) { curl_multi_add_handle(Multi, c.h()); }
  ~steppedTransfer() {
    // The easy handle has to leave the multi handle before the multi handle is cleaned up.
    drop();
    curl_multi_cleanup(Multi);
  }
  steppedTransfer(const steppedTransfer&) = delete;
  steppedTransfer& operator=(const steppedTransfer&) = delete;

  /// Drives the transfer until until() holds or it ends; returns whether until() held.
  bool runUntil(const std::function<bool()>& until) {
    const auto giveUp = std::chrono::steady_clock::now() + hangGuard;
    // The condition is tested before Done, so one that becomes true in the very step that ends the
    // transfer still counts as reached.
    while (!until()) {
      if (Done || std::chrono::steady_clock::now() > giveUp) return false;
      int running = 0;
      curl_multi_perform(Multi, &running);
      collect();
      // Wakes at least every 20 ms even with a silent socket, because until() may watch the fake's
      // state, which causes no traffic here.
      if (!Done) curl_multi_poll(Multi, nullptr, 0, 20, nullptr);
    }
    return true;
  }

  bool done() const { return Done; }
  CURLcode code() const { return Code; }

  /// Abandons the transfer; libcurl closes its connection.
  void drop() {
    // Added makes a second call harmless: tests call drop() themselves and the destructor calls it
    // again.
    if (Added) curl_multi_remove_handle(Multi, Client.h());
    Added = false;
  }

 private:
  void collect() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(Multi, &left)) {
      // The message is owned by the multi handle, so the result is copied out here for code() to
      // return later.
      if (message->msg != CURLMSG_DONE) continue;
      Done = true;
      Code = message->data.result;
    }
  }

  CURLM* Multi;
  client& Client;
  bool Added = true;
  bool Done = false;
  CURLcode Code = CURLE_OK;
};

fakeReply textReply(std::string body) {
  fakeReply reply;
  reply.Body = std::move(body);
  return reply;
}

TEST(fakeService, routesEveryServiceHostOverVerifiedTlsAndShortLinksOverPlainHttp) {
  struct routeCase {
    std::string Url;
    bool Tls;
    std::string Host, Path, Query;
  };
  const std::vector<routeCase> cases = {
      {apiUrl, true, "api.bilibili.com", "/x/web-interface/view", "bvid=BV1xx"},
      {"https://upos-x.bilivideo.com/upgcxcode/v.m4s?e=1&f=2", true, "upos-x.bilivideo.com", "/upgcxcode/v.m4s",
       "e=1&f=2"},
      {"https://i0.hdslb.com/cover.jpg", true, "i0.hdslb.com", "/cover.jpg", ""},
      {shortLinkUrl, false, "b23.tv", "/abc", ""},
  };
  fakeService fake;
  // Echoing the path in the body ties the reply the client gets to the request the fake recorded.
  fake.respond([](const seenRequest& r) { return textReply(r.Path); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Url);
    // Leaves exactly this case's request in the list, which the size check below relies on.
    fake.clearRequests();
    client curl(fake);
    const fetched got = curl.get(c.Url, {"X-Probe: One"});
    ASSERT_EQ(got.Code, CURLE_OK) << curl_easy_strerror(got.Code);
    EXPECT_EQ(got.Status, 200);
    EXPECT_EQ(got.Body, c.Path);
    // The URLs name no port, so the port connected to shows that ConnectTo sent https to one
    // listener and http to the other.
    EXPECT_EQ(curl.port(), c.Tls ? fake.tlsPort() : fake.plainPort());

    const auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Method, "GET");
    EXPECT_EQ(seen[0].Host, c.Host);
    EXPECT_EQ(seen[0].Path, c.Path);
    EXPECT_EQ(seen[0].Query, c.Query);
    EXPECT_EQ(seen[0].Target, c.Query.empty() ? c.Path : c.Path + "?" + c.Query);
    // Sent as X-Probe but looked up in lower case, since the fake stores header names that way.
    EXPECT_EQ(seen[0].header("x-probe"), "One");
  }
}

// The two cases break different checks, the chain to a trusted CA and the host name, but libcurl
// reports both with the same code. The unknown host still reaches the fake, because ConnectTo
// covers every https host.
TEST(fakeService, tlsFailsWithoutTheTestCaOrForAHostTheCertificateLacks) {
  struct trustCase {
    const char* Name;
    bool TrustTestCa;
    std::string Url;
  };
  const std::vector<trustCase> cases = {
      {"system trust store only", false, apiUrl},
      {"host not on the certificate", true, "https://example.org/"},
  };
  fakeService fake;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    client curl(fake, c.TrustTestCa);
    const fetched got = curl.get(c.Url);
    EXPECT_EQ(got.Code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(got.Code);
  }
}

TEST(fakeService, generatedBodyHonoursRanges) {
  // Longer than two periods of the generated pattern, so slices wrap around it.
  static constexpr std::uint64_t size = 200'000;
  // From and Count give the expected slice of the generated body. Both ends of a range are
  // included, so 64000-130000 is 130000 - 64000 + 1 = 66001 bytes, and an end past the file is cut
  // to 199999.
  struct rangeCase {
    std::string Range;  // request header value, "" for none
    long Status;
    std::string ContentRange;
    std::uint64_t From, Count;
  };
  const std::vector<rangeCase> cases = {
      {"", 200, "", 0, size},
      {"bytes=100-199", 206, "bytes 100-199/200000", 100, 100},
      {"bytes=64000-130000", 206, "bytes 64000-130000/200000", 64000, 66001},
      {"bytes=199990-", 206, "bytes 199990-199999/200000", 199990, 10},
      {"bytes=150000-999999", 206, "bytes 150000-199999/200000", 150000, 50000},
      {"bytes=0-0", 206, "bytes 0-0/200000", 0, 1},
      {"bytes=200000-", 416, "bytes */200000", 0, 0},
      {"bytes=-500", 200, "", 0, size},  // suffix ranges are not served
  };
  fakeService fake;
  fake.respond([](const seenRequest&) {
    fakeReply reply;
    reply.GeneratedSize = size;
    reply.ChunkSize = 7001;  // odd, so chunk edges fall anywhere in the pattern
    return reply;
  });
  // One client serves all cases, so each reply must be framed correctly for the next request to
  // work on a kept connection.
  client curl(fake);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Range.empty() ? "no range" : c.Range);
    std::vector<std::string> headers;
    if (!c.Range.empty()) headers.push_back("Range: " + c.Range);
    const fetched got = curl.get("https://upos-x.bilivideo.com/v.m4s", headers);
    // A 416 is also CURLE_OK here: libcurl treats an HTTP error status as a finished transfer
    // unless told otherwise.
    ASSERT_EQ(got.Code, CURLE_OK) << curl_easy_strerror(got.Code);
    EXPECT_EQ(got.Status, c.Status);
    EXPECT_EQ(curl.header("Content-Range"), c.ContentRange);
    EXPECT_EQ(curl.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(curl.header("Content-Length"), std::to_string(c.Count));
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing up to 200000 raw bytes.
    EXPECT_TRUE(got.Body == generatedBytes(c.From, c.Count)) << "body of " << got.Body.size() << " bytes differs";
  }
}

// A cut body breaks the promise of its Content-Length, which libcurl reports as a partial file.
// Without a length the close itself marks the end, so the same kind of ending counts as success.
TEST(fakeService, cutAfterEndsTheBodyShortAndNoLengthEndsItAtClose) {
  struct endCase {
    const char* Name;
    std::function<void(fakeReply&)> Shape;
    CURLcode Code;
    std::size_t Received;
  };
  const std::string text = generatedBytes(0, 1000);  // the same bytes either way
  const std::vector<endCase> cases = {
      {"cut text body",
       [&](fakeReply& r) {
         r.Body = text;
         r.CutAfter = 300;
       },
       CURLE_PARTIAL_FILE, 300},
      {"cut generated body",
       [](fakeReply& r) {
         r.GeneratedSize = 1000;
         r.CutAfter = 300;
         // 300 is 2 * 128 + 44, so the cut falls inside the third chunk and not on a chunk edge.
         r.ChunkSize = 128;
       },
       CURLE_PARTIAL_FILE, 300},
      {"cut before any byte",
       [](fakeReply& r) {
         r.GeneratedSize = 1000;
         r.CutAfter = 0;
       },
       CURLE_PARTIAL_FILE, 0},
      {"cut past the end",
       [&](fakeReply& r) {
         r.Body = text;
         // The limit lies beyond the 1000 bytes, so the body ends first and the transfer is
         // complete.
         r.CutAfter = 5000;
       },
       CURLE_OK, 1000},
      {"no length",
       [&](fakeReply& r) {
         r.Body = text;
         r.NoLength = true;
       },
       CURLE_OK, 1000},
  };
  fakeService fake;
  for (const std::string& url : {apiUrl, shortLinkUrl}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(url + ": " + c.Name);
      // Holds a reference into cases, which is declared before the fake and so outlives the fake's
      // threads.
      fake.respond([&c](const seenRequest&) {
        fakeReply reply;
        c.Shape(reply);
        return reply;
      });
      client curl(fake);
      const fetched got = curl.get(url);
      EXPECT_EQ(got.Code, c.Code) << curl_easy_strerror(got.Code);
      EXPECT_EQ(got.Body.size(), c.Received);
      EXPECT_TRUE(got.Body == text.substr(0, c.Received));
      // Cut replies still announce the full 1000 bytes. The std::string makes this compare the
      // text of the name and not two pointers.
      EXPECT_EQ(curl.header("Content-Length"), c.Name == std::string("no length") ? "" : "1000");
    }
  }
}

TEST(fakeService, gzipBodyDecodesWhenTheClientAcceptsIt) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "{\"code\":0,\"message\":\"0\",\"ttl\":1},";
  fakeService fake;
  fake.respond([&](const seenRequest&) {
    fakeReply reply = textReply(text);
    reply.Gzip = true;
    return reply;
  });
  client curl(fake);

  // No accepted encoding is set yet, so libcurl passes the compressed bytes through and the gzip
  // signature can be checked.
  const fetched raw = curl.get(apiUrl);
  ASSERT_EQ(raw.Code, CURLE_OK);
  EXPECT_EQ(curl.header("Content-Encoding"), "gzip");
  EXPECT_EQ(raw.Body.substr(0, 2), "\x1f\x8b");
  EXPECT_LT(raw.Body.size(), text.size());

  // From here on libcurl decodes the body itself, so the second fetch must give back the original
  // text.
  curl_easy_setopt(curl.h(), CURLOPT_ACCEPT_ENCODING, "");
  const fetched decoded = curl.get(apiUrl);
  ASSERT_EQ(decoded.Code, CURLE_OK) << curl_easy_strerror(decoded.Code);
  EXPECT_EQ(decoded.Body, text);
}

TEST(fakeService, keepsConnectionsAliveUntilAReplyEndsThem) {
  fakeService fake;
  std::atomic<bool> endWithClose = false;  // set here, read on the fake's thread
  fake.respond([&](const seenRequest&) {
    fakeReply reply = textReply("hello");
    reply.NoLength = endWithClose;
    return reply;
  });
  client curl(fake);
  struct step {
    const char* Name;
    bool NoLength;
    long NewConnections;
  };
  // The order matters, as each step depends on the connection the one before left behind. The
  // third request still travels on the old connection and its reply closes it, so the fourth has
  // to open a new one.
  const std::vector<step> steps = {
      {"first request", false, 1},
      {"kept alive", false, 0},
      {"kept alive, reply ends at close", true, 0},
      {"after the close", false, 1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.Name);
    // Set before the request is sent, so the responder sees the value meant for this step.
    endWithClose = s.NoLength;
    const fetched got = curl.get(apiUrl);
    ASSERT_EQ(got.Code, CURLE_OK) << curl_easy_strerror(got.Code);
    EXPECT_EQ(got.Body, "hello");
    EXPECT_EQ(curl.connectionsOpened(), s.NewConnections);
  }
}

TEST(fakeService, severalRequestsCanBeInTheirResponderAtOnce) {
  fakeService fake;
  std::mutex lock;
  std::condition_variable arrived;
  // Guarded by lock and never lowered, so once the second request arrives the condition stays true
  // for both waiters.
  int inside = 0;
  fake.respond([&](const seenRequest&) {
    std::unique_lock hold(lock);
    ++inside;
    arrived.notify_all();
    // Each waits for the other: with one responder at a time neither gets through.
    if (!arrived.wait_for(hold, hangGuard, [&] { return inside >= 2; })) {
      fakeReply lonely = textReply("alone");
      lonely.Status = 500;
      return lonely;
    }
    return textReply("together");
  });
  client first(fake), second(fake);
  fetched a, b;
  // Each client is used by one thread only, and a is read after join(), so neither needs a lock.
  std::thread other([&] { a = first.get(apiUrl); });
  b = second.get("https://upos-x.bilivideo.com/v.m4s");
  other.join();
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(b.Status, 200);
  EXPECT_EQ(a.Body, "together");
  EXPECT_EQ(b.Body, "together");
}

TEST(fakeService, countsClientsThatLeaveBeforeTheReplyIsWritten) {
  struct leaveCase {
    const char* Name;
    // The pauses of ten minutes are far longer than hangGuard, so the abort must be noticed during
    // the wait and not after it.
    std::function<void(fakeReply&)> Shape;
    bool LeaveAfterFirstBytes;  // else as soon as the fake has the request
  };
  const std::vector<leaveCase> cases = {
      {"during Delay",
       [](fakeReply& r) {
         r.Body = "late";
         r.Delay = 10min;
       },
       false},
      {"during ChunkDelay",
       [](fakeReply& r) {
         r.GeneratedSize = 100'000;
         r.ChunkSize = 1000;
         r.ChunkDelay = 10min;
       },
       true},
      {"while the fake writes", [](fakeReply& r) { r.GeneratedSize = 8ull << 30; }, true},
  };
  for (const std::string& url : {apiUrl, shortLinkUrl}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(url + ": " + c.Name);
      // A new fake for each case starts the abort count at 0, which lets the test ask for exactly
      // 1.
      fakeService fake;
      fake.respond([&c](const seenRequest&) {
        fakeReply reply;
        c.Shape(reply);
        return reply;
      });
      client curl(fake);
      curl.prepare(url);
      steppedTransfer transfer(curl);
      // During Delay nothing reaches the client, so the recorded request is the sign that the fake
      // is at work. The other cases wait for body bytes.
      ASSERT_TRUE(
          transfer.runUntil([&] { return c.LeaveAfterFirstBytes ? curl.received() > 0 : !fake.requests().empty(); }));
      transfer.drop();
      // The fake notices the closed connection on its own thread, some time after drop() returns,
      // hence the wait before the exact count.
      EXPECT_TRUE(fake.waitAbortedByPeer(1, hangGuard));
      EXPECT_EQ(fake.abortedByPeer(), 1);
    }
  }
}

TEST(fakeService, stopsWithConnectionsIdleOrMidReply) {
  // Held by pointer so that the test can destroy the fake while both clients still exist.
  auto fake = std::make_unique<fakeService>();
  fake->respond([](const seenRequest& r) {
    fakeReply reply = textReply("ok");
    if (r.Path == "/slow") reply.Delay = 10min;
    return reply;
  });
  client idle(*fake);
  ASSERT_EQ(idle.get(apiUrl).Code, CURLE_OK);  // its connection stays open for reuse

  client waiting(*fake);
  waiting.prepare("https://api.bilibili.com/slow");
  steppedTransfer transfer(waiting);
  // The first request came from idle, so a count of 2 means that the slow one has arrived and is
  // in its Delay.
  ASSERT_TRUE(transfer.runUntil([&] { return fake->requests().size() == 2; }));

  // The destructor has to close the idle connection and break off the ten-minute Delay, or this
  // line would not return in time.
  fake.reset();
  // The condition never holds, so this runs until the transfer ends or hangGuard passes. The
  // return value is false either way, which is why done() is checked next.
  transfer.runUntil([] { return false; });
  ASSERT_TRUE(transfer.done());
  EXPECT_NE(transfer.code(), CURLE_OK);
}

}  // namespace
}  // namespace reelkite::fake
