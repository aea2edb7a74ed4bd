// The download relay through real sockets: the browser talks to the program's
// server, the relay fetches from the fake video servers over TLS.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "relay/relay.h"
#include "resolve/service.h"
#include "tests/fake/certificate.h"
#include "tests/fake/fixtures.h"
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
using testing::request;
using testing::service;

/// How long a test waits for something that must happen; only a fault takes this long.
constexpr auto patience = 60s;

// The tests derive offsets from this length: the last byte of the file is at videoSize - 1, so a
// range that starts at videoSize itself is already past the end.
constexpr std::uint64_t videoSize = fake::fixtureVideoSize;
const std::string videoPath = "/upgcxcode/02/01/27000102/27000102-1-208.mp4";
// The query keeps its plain commas and the "=" that ends the first value. The tests compare it
// byte for byte with what the video server saw, so a relay that decoded the query and encoded it
// again would show up.
const std::string videoQuery =
    "e=ig8euxZM2rNcNbRVhwdVhwdlhWdVhwdVhoNvNC8BqJIzNbfq9rVEuxTEnE8L5F6VnEsSTx0vkX8fqJeYTj_lta53NCM=&uipk=5&nbs=1"
    "&deadline=1765800000&gen=playurlv2&os=cosbv&oi=0&trid=0123456789abcdefh&mid=0&platform=html5"
    "&upsig=0123456789abcdef0123456789abcdef&uparams=e,uipk,nbs,deadline,gen,os,oi,trid,mid,platform&bvc=vod"
    "&nettype=0&bw=715000&orderid=0,1&logo=80000000";
const std::string videoHost = "upos-sz-mirrorcos.bilivideo.com";
// Built from the three strings above, which works because globals of one file are initialized in
// the order they are written. Keep this definition below them.
const std::string videoAddress = "https://" + videoHost + videoPath + "?" + videoQuery;

// Polls the condition for as long as patience allows and hands the outcome back. It reports
// nothing itself, so the call belongs inside an EXPECT or ASSERT.
bool eventually(auto condition) { return testing::waitFor(condition, patience); }

/// The usual video file, its first chunk at once and the rest never within
/// a test: the relay stays in the middle of the body until the browser goes.
fakeReply stalledVideo(const seenRequest&) { return fake::heldVideo(16 * 1024); }

// A short reply for tests that look at headers, names or addresses. Its body is checked against
// fake::generatedBytes(0, 1000), so the size here and in those checks must change together.
fakeReply smallVideo(const seenRequest&) {
  fakeReply r;
  r.Headers = {{"Content-Type", "video/mp4"}};
  r.GeneratedSize = 1000;
  return r;
}

// The fixture holds no data of its own: the tests share one program server and one set of fake
// video servers, and SetUp brings these back to a known state. The aliases below it only give each
// group of tests its own suite name in the output; they all run on this same class.
class RelayTest : public ::testing::Test {
 protected:
  // The order matters. The default reply comes first, then the wait for earlier relays to end, and
  // the request log is cleared last, so that what was logged before or during the wait is not
  // counted by onlyRequest. A failed ASSERT here makes the test framework skip the test body.
  void SetUp() override {
    port();
    service().respond(fake::fixtureReply);
    // Tests compare running() with exact numbers such as 1 or 2, which means something only when
    // the count starts from zero.
    ASSERT_TRUE(noDownloads()) << "a relay of an earlier test is still counted";
    service().clearRequests();
  }

  static std::uint16_t port() { return appPort(); }
  // Static, like its neighbours, so that lambdas passed to eventually can call it without
  // capturing the fixture.
  static int running() { return downloadsRunning(); }
  // Waits rather than reading the count once, because a relay may finish on the server's side
  // slightly after the browser has its last byte or has closed its socket.
  static bool noDownloads() {
    return eventually([] { return running() == 0; });
  }

  /// The one request the video server saw.
  static seenRequest onlyRequest() {
    const auto seen = testing::videoRequests();
    // A function that returns a value cannot use ASSERT, so it records the failure and returns an
    // empty request. The caller's own checks then fail as well, but front() is never called on an
    // empty list.
    if (seen.size() != 1) {
      ADD_FAILURE() << "the video server saw " << seen.size() << " requests";
      return {};
    }
    return seen.front();
  }
};

using RelayStream = RelayTest;
using RelayRange = RelayTest;
using RelayStatus = RelayTest;
using RelayRefusal = RelayTest;
using RelayName = RelayTest;
using RelayFailure = RelayTest;
using RelayFraming = RelayTest;
using RelayCancel = RelayTest;
using RelayCount = RelayTest;
using RelayFlow = RelayTest;
using RelayHost = RelayTest;

TEST_F(RelayStream, PassesTheFileOnAsANamedMp4WithItsLength) {
  // Headers the video server adds that must not reach the browser.
  service().respond([](const seenRequest& req) {
    // Starts from the usual reply and replaces only its headers, so status and body stay those of
    // the fixture file.
    fakeReply r = fake::fixtureReply(req);
    r.Headers = {{"Content-Type", "application/octet-stream"},
                 {"ETag", "\"abc\""},
                 {"Last-Modified", "Mon, 01 Dec 2025 00:00:00 GMT"},
                 {"Set-Cookie", "sid=1; Path=/"},
                 {"Cache-Control", "max-age=3600"},
                 {"Access-Control-Allow-Origin", "*"}};
    return r;
  });
  // The address carries a fragment and the name holds a space and two CJK characters, so one
  // request covers both the clean-up of the address and the encoding of the name.
  const auto res = request(port(), dlTarget(videoAddress + "#t=10", "视频 1.mp4"));
  EXPECT_EQ(200u, res.Status);
  EXPECT_EQ(std::to_string(videoSize), res.header("content-length"));
  EXPECT_EQ("bytes", res.header("accept-ranges"));
  EXPECT_EQ("video/mp4", res.header("content-type"));
  EXPECT_EQ("attachment; filename*=UTF-8''%E8%A7%86%E9%A2%91%201.mp4", res.header("content-disposition"));
  for (const auto& [name, value] : res.Headers) {
    SCOPED_TRACE(name + ": " + value);
    // An allow list rather than a search for the headers set above: a header that nobody thought
    // of fails too. If the program's server starts to send another header on purpose, it has to be
    // added here.
    const bool ours = name == "content-length" || name == "accept-ranges" || name == "content-type" ||
                      name == "content-disposition" || name == "date" || name == "connection";
    EXPECT_TRUE(ours) << "passed on from upstream or added";
  }
  ASSERT_EQ(videoSize, res.Body.size());
  // Compared inside EXPECT_TRUE, here and in other tests with large bodies, so that a mismatch
  // prints the short message and not both bodies.
  EXPECT_TRUE(res.Body == fake::generatedBytes(0, videoSize)) << "the body differs from the served file";

  const seenRequest up = onlyRequest();
  EXPECT_EQ("GET", up.Method);
  EXPECT_EQ(videoHost, up.Host);
  EXPECT_EQ(videoPath, up.Path);
  EXPECT_EQ(videoQuery, up.Query);  // unchanged, and no fragment
  EXPECT_EQ(browserUserAgent, up.header("user-agent"));
  EXPECT_EQ("https://www.bilibili.com/", up.header("referer"));
  // Without a range from the browser the relay offers gzip upstream. RelayRange checks the
  // opposite case.
  EXPECT_NE(std::string::npos, up.header("accept-encoding").find("gzip"));
  // The names are in lower case because that is how the recorded request keys its headers; "Range"
  // would be missing from the map whatever was sent.
  for (const std::string absent : {"range", "cookie", "if-range", "if-none-match", "if-modified-since", "origin"}) {
    EXPECT_EQ(0u, up.Headers.count(absent)) << absent << ": " << up.header(absent);
  }
  EXPECT_TRUE(noDownloads());
}

TEST_F(RelayStream, AnyBrowserMethodIsFetchedWithGet) {
  service().respond(smallVideo);
  for (const std::string method : {"POST", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    // Needed in each round: onlyRequest demands exactly one logged request, and the second method
    // would otherwise find two.
    service().clearRequests();
    const auto res = request(port(), dlTarget(videoAddress), {}, method);
    EXPECT_EQ(200u, res.Status);
    EXPECT_EQ(fake::generatedBytes(0, 1000), res.Body);
    EXPECT_EQ("GET", onlyRequest().Method);
  }
}

TEST_F(RelayStream, TheLastBytesArriveWhenTheyCameInOneReadWithEarlierOnes) {
  // The video server writes each reply in one burst and keeps the connection
  // open: the relay finds the final bytes already received together with
  // earlier ones, and must pass them on without waiting for more.
  struct Case {
    std::uint64_t size;
    bool coded;  // gzip, decoded on the way and relayed chunked
  };
  // The sizes run from a single byte to several reads' worth. 3 * 16384 + 7 is 49159, which leaves
  // a remainder of seven bytes after three full blocks of 16 KiB.
  const Case cases[] = {{1, false}, {1000, false}, {3 * 16384 + 7, false}, {300'000, false}, {300'000, true}};
  for (const Case c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.coded ? " coded" : ""));
    service().respond([c](const seenRequest&) {
      fakeReply r;
      // Only the coded case spells its body out, and c.size is then the length before compression.
      // The browser must receive that many bytes in both cases, since the relay decodes on the
      // way.
      if (c.coded) {
        r.Body = fake::generatedBytes(0, c.size);
        r.Gzip = true;
      } else {
        r.GeneratedSize = c.size;
      }
      // One chunk as large as the whole uncoded body, so that the reply is not split into smaller
      // writes.
      r.ChunkSize = static_cast<std::size_t>(c.size);
      r.Burst = true;
      return r;
    });
    const auto res = request(port(), dlTarget(videoAddress));
    EXPECT_EQ(200u, res.Status);
    ASSERT_EQ(c.size, res.Body.size());
    EXPECT_TRUE(res.Body == fake::generatedBytes(0, c.size)) << "the body differs from the served file";
  }
  EXPECT_TRUE(noDownloads());
}

TEST_F(RelayStream, TheHeaderGoesOnAsSoonAsTheServerHasAnswered) {
  // The video server announces a length and then sends nothing: the browser
  // already has the header, and the relay is counted from here on.
  service().respond([](const seenRequest&) {
    // Neither Body nor GeneratedSize is set, so the promised 1000 bytes never come. A relay that
    // waited for the first body byte before answering would leave the browser without a header.
    fakeReply r;
    r.Headers = {{"Content-Length", "1000"}, {"Accept-Ranges", "bytes"}};
    return r;
  });
  httpConnection browser(port(), patience);
  browser.send(rawRequest(port(), dlTarget(videoAddress)));
  ASSERT_TRUE(browser.readHeader()) << browser.error();
  EXPECT_EQ(200u, browser.result().Status);
  EXPECT_EQ("1000", browser.result().header("content-length"));
  // The count is already one although no body byte has arrived. Closing the browser below must
  // bring it back to zero even though the upstream reply is still incomplete.
  EXPECT_EQ(1, running());
  browser.close();
  EXPECT_TRUE(noDownloads());
}

TEST_F(RelayRange, TheBrowsersRangeGoesUpstreamAndTheAnswerComesBack) {
  const std::string size = std::to_string(videoSize);
  struct Case {
    std::vector<std::string> browserRanges;  // Range headers, in order
    std::string upstreamRange;               // "" when none may be sent
    unsigned status;
    std::string contentRange;
    // The slice of the file expected as the body. Both ends of a range count, so "bytes=100-199"
    // means from 100 and a count of 199 - 100 + 1 = 100. The 416 case has a count of 0, which also
    // makes its expected content-length "0".
    std::uint64_t from, count;
  };
  const Case cases[] = {
      {{"bytes=100-"},
       "bytes=100-",
       206,
       "bytes 100-" + std::to_string(videoSize - 1) + "/" + size,
       100,
       videoSize - 100},
      {{"bytes=100-199", "bytes=0-"}, "bytes=100-199", 206, "bytes 100-199/" + size, 100, 100},  // the first counts
      {{"bytes=" + size + "-"}, "bytes=" + size + "-", 416, "bytes */" + size, 0, 0},            // past the end
      {{""}, "", 200, "", 0, videoSize},                                                         // empty: none sent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.browserRanges.front());
    service().clearRequests();
    std::vector<std::pair<std::string, std::string>> headers;
    // A list of pairs can hold the same name twice, so the second case really sends two Range
    // lines, in this order.
    for (const std::string& range : c.browserRanges) headers.emplace_back("Range", range);
    const auto res = request(port(), dlTarget(videoAddress), headers);

    const seenRequest up = onlyRequest();
    // An empty upstreamRange means that the header must be absent, not merely empty. With no range
    // in play the relay is free to offer gzip again.
    if (c.upstreamRange.empty()) {
      EXPECT_EQ(0u, up.Headers.count("range"));
      EXPECT_NE(std::string::npos, up.header("accept-encoding").find("gzip"));
    } else {
      EXPECT_EQ(c.upstreamRange, up.header("range"));
      // A coded reply would have no byte offsets to match the range.
      EXPECT_EQ(std::string::npos, up.header("accept-encoding").find("gzip")) << up.header("accept-encoding");
    }

    EXPECT_EQ(c.status, res.Status);
    EXPECT_EQ(c.contentRange, res.header("content-range"));
    EXPECT_EQ(std::to_string(c.count), res.header("content-length"));
    // The type and the attachment name stay the same for 200, 206 and 416: the relay sets them
    // itself, whatever the status.
    EXPECT_EQ("video/mp4", res.header("content-type"));
    EXPECT_EQ("attachment; filename*=UTF-8''clip.mp4", res.header("content-disposition"));
    ASSERT_EQ(c.count, res.Body.size());
    EXPECT_TRUE(res.Body == fake::generatedBytes(c.from, c.count)) << "the body differs from the served bytes";
  }
}

TEST_F(RelayStatus, ErrorsAndRedirectsAreRelayedAsTheyCame) {
  struct Case {
    unsigned status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  // The upstream types are text or JSON, or missing altogether, yet each reply must reach the
  // browser as video/mp4 with an attachment name. The browser therefore saves an upstream error
  // page and does not render it.
  const Case cases[] = {
      {403, {{"Content-Type", "text/html"}}, "<html><body>403 Forbidden</body></html>\n"},
      {302, {{"Location", "https://evil.example/x.mp4"}, {"Content-Type", "text/html"}}, "<a>Found</a>\n"},
      {301, {{"Location", "https://upos-hz.bilivideo.com/x.mp4"}}, ""},
      {404, {{"Content-Type", "application/json"}}, "{\"code\":-404}"},
      {500, {}, "upstream broke\n"},
      {503, {{"Retry-After", "120"}}, "busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    service().clearRequests();
    service().respond([c](const seenRequest&) {
      fakeReply r;
      r.Status = c.status;
      r.Headers = c.headers;
      r.Body = c.body;
      return r;
    });
    const auto res = request(port(), dlTarget(videoAddress));
    EXPECT_EQ(c.status, res.Status);
    EXPECT_EQ(c.body, res.Body);
    // The 301 case has an empty body and must still announce its length, as "0".
    EXPECT_EQ(std::to_string(c.body.size()), res.header("content-length"));
    EXPECT_EQ("video/mp4", res.header("content-type"));
    EXPECT_EQ("attachment; filename*=UTF-8''clip.mp4", res.header("content-disposition"));
    // The redirect keeps its status but loses its target, so the browser cannot follow it around
    // the relay either.
    EXPECT_FALSE(res.has("location"));
    EXPECT_FALSE(res.has("retry-after"));
    EXPECT_EQ(1u, testing::videoRequests().size()) << "a redirect must not be followed";
    EXPECT_TRUE(noDownloads());
  }
}

TEST_F(RelayRefusal, AddressesOffTheServiceOrNotHttpsAreNeverFetched) {
  // The first two targets have no "u" at all and the third has an empty one; they end in the same
  // refusal as an address with the wrong scheme or host.
  const std::string targets[] = {
      "/api/dl",
      "/api/dl?name=a.mp4",
      dlTarget(""),
      dlTarget("http://upos.bilivideo.com/a.mp4"),
      dlTarget(" https://upos.bilivideo.com/a.mp4"),  // a leading blank: no scheme
      dlTarget("upos.bilivideo.com/a.mp4"),
      dlTarget("https://bilibili.com/a.mp4"),  // the bare domain
      dlTarget("https://evilbilibili.com/a.mp4"),
      dlTarget("https://upos.bilivideo.com@evil.com/a.mp4"),  // the allowed name is only user information
      dlTarget("https://evil.com/a.mp4"),
      dlTarget("https://upos.bilivideo.com.evil.com/a.mp4"),
      dlTarget("https://evil.com/upos.bilivideo.com"),
      dlTarget("ftp://upos.bilivideo.com/a.mp4"),
      dlTarget("https://upos.bilivideo.com/%zz"),
      dlTarget("https://upos.bilivideo.com:99999/a.mp4"),
      // Query reading: a bad escape or a semicolon drops the pair, and the first "u" counts.
      "/api/dl?u=https%3A%2F%2Fupos.bilivideo.com%2F%zz",
      "/api/dl?u=https%3A%2F%2Fupos.bilivideo.com%2Fa;b",
      "/api/dl?u=https%3A%2F%2Fevil.com%2F&u=https%3A%2F%2Fupos.bilivideo.com%2Fa.mp4",
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    // Cleared for each target so that the empty log checked below speaks for this address alone.
    service().clearRequests();
    const auto res = request(port(), target);
    EXPECT_EQ(400u, res.Status);
    EXPECT_EQ("不支持的下载地址\n", res.Body);
    EXPECT_EQ("text/plain; charset=utf-8", res.header("content-type"));
    EXPECT_FALSE(res.has("content-disposition"));
    EXPECT_TRUE(testing::videoRequests().empty()) << "the video server was asked";
    // Read once, without waiting: a refused request must not have entered the count in the first
    // place.
    EXPECT_EQ(0, running());
  }
}

TEST_F(RelayName, TheAttachmentIsNamedFromTheCleanedName) {
  service().respond(smallVideo);
  struct Case {
    std::string nameQuery;  // what follows the address in the query
    std::string encoded;    // after filename*=UTF-8''
  };
  // The fifth from last case, traced: "a+b%26c+(1).mp4" is read from the query as "a b&c (1).mp4",
  // cleaning leaves it alone, and encoding turns the spaces into %20 and the brackets into %28 and
  // %29 but keeps the "&". In the name with %0D%0A, the two control characters together become a
  // single underscore.
  const Case cases[] = {
      {"", "video.mp4"},
      {"&name=", "video.mp4"},
      {"&name=%20%20%20", "video.mp4"},
      {"&name=+%E3%80%80+", "video.mp4"},  // ideographic space too
      {"&name=a%2Fb%5Cc", "a_b_c"},
      {"&name=%3F%3F%3F", "_"},
      {"&name=a%0D%0Ab.mp4", "a_b.mp4"},  // no way to break the header
      {"&name=%E8%A7%86%E9%A2%91.mp4", "%E8%A7%86%E9%A2%91.mp4"},
      {"&name=a+b%26c+(1).mp4", "a%20b&c%20%281%29.mp4"},
      {"&name=x%3By%2Cz!.mp4", "x%3By%2Cz%21.mp4"},
      {"&name=first.mp4&name=second.mp4", "first.mp4"},
      {"&name=%ZZ.mp4", "video.mp4"},  // an undecodable pair is skipped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nameQuery);
    // std::nullopt keeps dlTarget from adding a name of its own. Since the first "name" in the
    // query counts, a default one would hide the name under test.
    const auto res = request(port(), dlTarget(videoAddress, std::nullopt) + c.nameQuery);
    EXPECT_EQ(200u, res.Status);
    EXPECT_EQ("attachment; filename*=UTF-8''" + c.encoded, res.header("content-disposition"));
    EXPECT_EQ(fake::generatedBytes(0, 1000), res.Body);
  }
}

TEST_F(RelayName, ANameTooLongForAHeaderIsCutAndTheServerLivesOn) {
  // 8,000 CJK characters: about 72 KB once encoded, more than a header field holds.
  service().respond(smallVideo);
  // Each of these characters takes three bytes and each byte becomes "%XX", so one character costs
  // nine in the header: 8000 * 9 = 72000.
  std::string name;
  for (int i = 0; i < 8000; ++i) name += "视";
  const auto res = request(port(), dlTarget(videoAddress, name + ".mp4"));
  EXPECT_EQ(200u, res.Status);
  // The expected text is computed with the program's own functions, whose results are pinned down
  // in the RelayNames tests. What this line adds is that the header carries that text complete.
  EXPECT_EQ("attachment; filename*=UTF-8''" + encodeName(cleanName(name + ".mp4")), res.header("content-disposition"));
  EXPECT_LT(res.header("content-disposition").size(), 8u * 1024);
  EXPECT_EQ(fake::generatedBytes(0, 1000), res.Body);
  // A fresh, unrelated request shows that the server still answers after the oversized name.
  EXPECT_EQ(204u, request(port(), "/api/ping").Status);
}

TEST_F(RelayFailure, AnUnreachableOrUntrustedVideoServerIsABadGateway) {
  // A CA other than the one that signed the fake's certificate.
  static const fake::tempFile otherCa{"reelkite-other-ca-", ".pem", fake::makeTestCertificates().CaPem};
  // Both settings are copies of the shared ones, changed in one field each, so the server the
  // other tests use keeps its working configuration.
  serviceHosts unreachable = service().hosts();
  // The form is host:port:connect-host:connect-port, as curl takes it. The first two are left
  // empty, which matches every address, so each connection ends up at a local port where nobody
  // listens.
  unreachable.ConnectTo = {"::127.0.0.1:" + std::to_string(testing::closedPort())};
  serviceHosts untrusted = service().hosts();
  // Only the path is handed over, and the server goes on running after this test. That is why the
  // file object above is static: it must outlive the test body.
  untrusted.CaFile = otherCa.path();
  struct Case {
    const char* what;
    testing::appServer server;
  };
  // Started once: a server serves until the process ends.
  static const std::vector<Case> cases = {{"unreachable", testing::startAppServer(unreachable)},
                                          {"untrusted", testing::startAppServer(untrusted)}};

  const std::string address = "https://upos-sz.bilivideo.com/a.m4s?e=1&f=2";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto res = request(c.server.Port, dlTarget(address));
    EXPECT_EQ(502u, res.Status);
    // rfind with position 0 only tries the very start, so a result of 0 means "begins with".
    // Together with the next check this fixes the message as: prefix, the address in quotes
    // including its query, a colon, then a reason that is left open.
    EXPECT_EQ(0u, res.Body.rfind("下载失败：Get \"https://", 0)) << res.Body;
    EXPECT_NE(std::string::npos, res.Body.find("\"" + address + "\": ")) << res.Body;
    EXPECT_EQ('\n', res.Body.back());
    EXPECT_EQ("text/plain; charset=utf-8", res.header("content-type"));
    EXPECT_FALSE(res.has("content-disposition"));
    // Asked from the server under test, because running() speaks for the shared server and would
    // not notice a relay counted here.
    EXPECT_EQ(0, c.server.Alive->downloads().running());
  }
}

TEST_F(RelayFraming, ACodedReplyArrivesDecodedAndChunked) {
  const std::string text = fake::generatedBytes(0, 300'000);
  service().respond([text](const seenRequest&) {
    fakeReply r;
    r.Headers = {{"Content-Type", "video/mp4"}};
    r.Body = text;
    r.Gzip = true;
    return r;
  });
  const auto res = request(port(), dlTarget(videoAddress));
  EXPECT_EQ(200u, res.Status);
  EXPECT_FALSE(res.has("content-length")) << "the coded length does not fit the decoded bytes";
  EXPECT_EQ("chunked", res.header("transfer-encoding"));
  // The body is already decoded at this point. A content-encoding header left in place would make
  // the browser try to decode it a second time.
  EXPECT_FALSE(res.has("content-encoding"));
  EXPECT_TRUE(res.Body == text) << "got " << res.Body.size() << " bytes";
}

TEST_F(RelayFraming, ACodedReplyToARangeIsPassedOnAsItCame) {
  // Nothing was offered, so nothing is decoded: the length still fits the bytes.
  service().respond([](const seenRequest&) {
    fakeReply r;
    r.Body = fake::generatedBytes(0, 300'000);
    r.Gzip = true;
    return r;
  });
  // "bytes=0-" asks for the whole file, but it is still a range, so the relay offers no gzip. The
  // fake server compresses all the same and answers 200.
  const auto res = request(port(), dlTarget(videoAddress), {{"Range", "bytes=0-"}});
  EXPECT_EQ(200u, res.Status);
  // Compared with the bytes received, not with 300,000: the length that came from upstream is that
  // of the compressed body.
  EXPECT_EQ(std::to_string(res.Body.size()), res.header("content-length"));
  // Every gzip stream begins with these two bytes, so finding them at the start shows that the
  // relay did not decode.
  EXPECT_EQ(0u, res.Body.rfind("\x1f\x8b", 0)) << "expected the gzip bytes as sent";
}

TEST_F(RelayFraming, AReplyWithoutLengthIsChunked) {
  service().respond([](const seenRequest&) {
    fakeReply r;
    r.GeneratedSize = 1'000'000;
    // With no length from upstream the relay has none to announce, and chunked coding is how
    // HTTP/1.1 marks the end of such a body while keeping the connection usable.
    r.NoLength = true;
    return r;
  });
  const auto res = request(port(), dlTarget(videoAddress));
  EXPECT_EQ(200u, res.Status);
  EXPECT_FALSE(res.has("content-length"));
  EXPECT_EQ("chunked", res.header("transfer-encoding"));
  ASSERT_EQ(1'000'000u, res.Body.size());
  EXPECT_TRUE(res.Body == fake::generatedBytes(0, 1'000'000));
}

TEST_F(RelayFraming, EmptyUpstreamHeadersAreNotPassedOn) {
  // "Content-Range:" with nothing after it is no range; it must not reach the
  // browser as a line holding a stray carriage return.
  service().respond([](const seenRequest&) {
    fakeReply r;
    r.Headers = {{"Content-Range", ""}, {"Accept-Ranges", ""}};
    r.Body = "abc";
    return r;
  });
  const auto res = request(port(), dlTarget(videoAddress));
  EXPECT_EQ(200u, res.Status);
  // Tested with has() and not by value, because an empty header and a missing one could both read
  // as an empty string.
  EXPECT_FALSE(res.has("content-range")) << res.header("content-range");
  EXPECT_FALSE(res.has("accept-ranges")) << res.header("accept-ranges");
  EXPECT_EQ("abc", res.Body);
}

TEST_F(RelayFraming, AnHttp10BrowserGetsABodyEndedByTheClose) {
  // HTTP/1.0 has no chunked coding: a reply of unknown length ends where the connection does.
  service().respond([](const seenRequest&) {
    fakeReply r;
    r.GeneratedSize = 300'000;
    r.NoLength = true;
    return r;
  });
  httpConnection browser(port(), patience);
  // Written out by hand because the version in the request line is what the test is about.
  browser.send("GET " + dlTarget(videoAddress) + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(browser.readHeader()) << browser.error();
  // Success here means that the client took the close as the proper end of the body, which is
  // right only when the reply has neither a length nor chunks.
  EXPECT_TRUE(browser.readRest()) << browser.error();
  const auto res = browser.result();
  EXPECT_EQ(200u, res.Status);
  EXPECT_FALSE(res.has("transfer-encoding")) << res.header("transfer-encoding");
  EXPECT_FALSE(res.has("content-length"));
  EXPECT_TRUE(res.Body == fake::generatedBytes(0, 300'000)) << "got " << res.Body.size() << " bytes";
}

TEST_F(RelayFraming, AnUpstreamCutShowsAsAShortTransfer) {
  static constexpr std::uint64_t cut = 100'000;
  struct Case {
    const char* what;
    bool coded;  // decoded on the way, so relayed chunked
  };
  for (const Case c : {Case{"with a length", false}, Case{"chunked", true}}) {
    SCOPED_TRACE(c.what);
    service().respond([c](const seenRequest&) {
      fakeReply r;
      if (c.coded) {
        r.Body = fake::generatedBytes(0, 2'000'000);
        r.Gzip = true;
      } else {
        r.GeneratedSize = videoSize;
      }
      // The cut must fall inside what is sent. 100,000 is well within the plain file, but a
      // compressed body of a few kilobytes would be over before that, so the coded case is cut
      // after 100,000 / 20 = 5,000 bytes.
      r.CutAfter = c.coded ? cut / 20 : cut;  // the coded body is a few kilobytes
      return r;
    });
    httpConnection browser(port());
    browser.send(rawRequest(port(), dlTarget(videoAddress)));
    ASSERT_TRUE(browser.readHeader()) << browser.error();
    EXPECT_EQ(200u, browser.result().Status);
    if (c.coded) {
      EXPECT_EQ("chunked", browser.result().header("transfer-encoding"));
    } else {
      EXPECT_EQ(std::to_string(videoSize), browser.result().header("content-length"));
    }
    // The connection ends without the body being complete: never a hang,
    // never a transfer that looks whole.
    EXPECT_FALSE(browser.readRest()) << "the cut transfer looked complete";
    const std::string body = browser.result().Body;
    // Only the plain case has an exact figure. How many decoded bytes come out of the first 5,000
    // coded ones depends on the compression, so the coded case is held only to the prefix check
    // below.
    if (!c.coded) {
      EXPECT_EQ(cut, body.size()) << "every byte sent before the cut arrives";
    }
    EXPECT_TRUE(body == fake::generatedBytes(0, body.size())) << "what did arrive is not the file's start";
    EXPECT_TRUE(noDownloads());
  }
}

TEST_F(RelayFraming, ARelayedReplyLeavesTheConnectionReadyForTheNext) {
  const std::string text = fake::generatedBytes(0, 200'000);
  service().respond([text](const seenRequest& req) {
    fakeReply r;
    // One responder serves both kinds of reply and chooses by path, so the loop can switch between
    // them without touching the fake server.
    if (req.Path == "/coded") {
      r.Body = text;
      r.Gzip = true;
    } else {
      r.GeneratedSize = 200'000;
    }
    return r;
  });
  // Created outside the loop on purpose: all four requests use this one connection.
  httpConnection browser(port());
  // The order takes the connection from a reply with a length to a chunked one and back, so an end
  // marked wrongly in either form upsets the reply after it.
  for (const std::string path : {"/plain", "/coded", "/plain"}) {
    SCOPED_TRACE(path);
    // The last argument, false, asks for the connection to stay open. The ping at the end leaves
    // it at its default since nothing follows.
    browser.send(rawRequest(port(), dlTarget("https://upos.bilivideo.com" + path), "GET", false));
    ASSERT_TRUE(browser.readHeader()) << browser.error();
    // The body has to be read to its end before the next request; bytes left over would be taken
    // for the start of the next header.
    ASSERT_TRUE(browser.readRest()) << browser.error();
    EXPECT_EQ(200u, browser.result().Status);
    EXPECT_TRUE(browser.result().Body == text) << "got " << browser.result().Body.size() << " bytes";
  }
  browser.send(rawRequest(port(), "/api/ping"));
  ASSERT_TRUE(browser.readHeader()) << browser.error();
  EXPECT_EQ(204u, browser.result().Status);
}

TEST_F(RelayFraming, HeadGetsTheHeaderAndKeepsTheConnectionInStep) {
  struct Case {
    const char* what;
    bool noLength;
  };
  for (const Case c : {Case{"with a length", false}, Case{"without a length", true}}) {
    SCOPED_TRACE(c.what);
    service().clearRequests();
    service().respond([c](const seenRequest&) {
      fakeReply r;
      r.GeneratedSize = videoSize;
      r.NoLength = c.noLength;
      return r;
    });
    httpConnection browser(port());
    browser.send(rawRequest(port(), dlTarget(videoAddress), "HEAD", false));
    // The argument tells the client that it is reading the answer to a HEAD. The header may
    // announce videoSize bytes, and without this the client would expect them to follow.
    ASSERT_TRUE(browser.readHeader(true)) << browser.error();
    const auto head = browser.result();
    EXPECT_EQ(200u, head.Status);
    EXPECT_EQ(c.noLength ? "" : std::to_string(videoSize), head.header("content-length"));
    EXPECT_EQ("video/mp4", head.header("content-type"));
    EXPECT_EQ("attachment; filename*=UTF-8''clip.mp4", head.header("content-disposition"));
    // The relay asks upstream with GET even here, so it is given a body that it has to keep from
    // the browser.
    EXPECT_EQ("GET", onlyRequest().Method);

    // No body bytes may follow the header: the next reply on this connection
    // must parse, or the server must have closed the connection cleanly.
    browser.send(rawRequest(port(), "/api/ping"));
    // Either outcome is accepted: a second reply that parses, or a close exactly between two
    // replies. Stray body bytes would fit neither.
    if (browser.readHeader()) {
      EXPECT_EQ(204u, browser.result().Status);
    } else {
      EXPECT_TRUE(browser.endedBetweenReplies()) << browser.error();
    }
    EXPECT_TRUE(noDownloads());
  }
}

TEST_F(RelayCancel, ABrowserGoneBeforeTheServerAnswersAbortsTheRequest) {
  service().respond([](const seenRequest&) {
    fakeReply r;
    r.Delay = forever;
    r.GeneratedSize = videoSize;
    return r;
  });
  // The counter runs on across tests, so it is read before the request and the test waits for one
  // more than that.
  const int abortedBefore = service().abortedByPeer();
  httpConnection browser(port());
  browser.send(rawRequest(port(), dlTarget(videoAddress)));
  // The browser must not leave before the request has reached the video server, or there would be
  // nothing upstream to abort.
  ASSERT_TRUE(eventually([] { return !testing::videoRequests().empty(); }));
  EXPECT_EQ(0, running()) << "counted before the video server answered";
  browser.close();
  EXPECT_TRUE(service().waitAbortedByPeer(abortedBefore + 1, patience)) << "the upstream request was left running";
  EXPECT_TRUE(noDownloads());
}

TEST_F(RelayCancel, ABrowserGoneMidBodyAbortsTheTransfer) {
  service().respond(stalledVideo);
  const int abortedBefore = service().abortedByPeer();
  httpConnection browser(port());
  browser.send(rawRequest(port(), dlTarget(videoAddress)));
  ASSERT_TRUE(browser.readHeader()) << browser.error();
  // The count went up before the header was written.
  EXPECT_EQ(1, running());
  // The stalled reply sends its first 16 KiB at once, so 1000 bytes are sure to come. More may
  // arrive with them, which is why the part is compared by its actual size.
  ASSERT_TRUE(browser.readBody(1000)) << browser.error();
  EXPECT_EQ(200u, browser.result().Status);
  const std::string part = browser.result().Body;
  EXPECT_TRUE(part == fake::generatedBytes(0, part.size()));
  browser.close();
  EXPECT_TRUE(service().waitAbortedByPeer(abortedBefore + 1, patience)) << "the upstream transfer was left running";
  EXPECT_TRUE(noDownloads());
}

TEST_F(RelayCount, TwoDownloadsAtOnceCountTwiceAndEachEndLowersIt) {
  service().respond(stalledVideo);
  const int abortedBefore = service().abortedByPeer();
  httpConnection first(port());
  httpConnection second(port());
  first.send(rawRequest(port(), dlTarget(videoAddress, "one.mp4")));
  second.send(rawRequest(port(), dlTarget(videoAddress, "two.mp4")));
  // Both relays must be under way before the count is read; with only the first one started it
  // could still be 1.
  for (httpConnection* browser : {&first, &second}) {
    ASSERT_TRUE(browser->readHeader()) << browser->error();
    ASSERT_TRUE(browser->readBody(1)) << browser->error();
  }
  EXPECT_EQ("attachment; filename*=UTF-8''one.mp4", first.result().header("content-disposition"));
  EXPECT_EQ("attachment; filename*=UTF-8''two.mp4", second.result().header("content-disposition"));
  // Both are past their header and held mid-body by the video server.
  EXPECT_EQ(2, running());

  first.close();
  // Waits for exactly 1: the end of one download must not take the other one out of the count.
  EXPECT_TRUE(eventually([] { return running() == 1; }));
  EXPECT_TRUE(service().waitAbortedByPeer(abortedBefore + 1, patience));
  second.close();
  EXPECT_TRUE(noDownloads());
  EXPECT_TRUE(service().waitAbortedByPeer(abortedBefore + 2, patience));
}

/// Waits until the video server has written nothing for a while; false if it
/// never stops within patience. Only a stall of the whole machine could end
/// the wait early, and then the figure read after it is only smaller.
bool videoServerStalls() {
  // The lambda keeps the previous figure in last and exchanges it for the new one at each poll;
  // two equal readings mean a stall. For example, with 5 MiB at the start and then readings of 9
  // and 9, the first poll returns false and the second true. Each poll sleeps first, so the answer
  // takes half a second at least.
  return eventually([last = service().bytesSent()]() mutable {
    std::this_thread::sleep_for(500ms);
    const std::uint64_t now = service().bytesSent();
    return std::exchange(last, now) == now;
  });
}

TEST_F(RelayFlow, APausedBrowserHoldsTheVideoServerBack) {
  // Has to stay well above inFlightLimit. If the whole file fitted within the limit, a relay that
  // never paused would pass as well.
  static constexpr std::uint64_t size = 128 * 1024 * 1024;
  // What may sit between a paused browser and the video server: the socket
  // buffers on both sides of the relay (loopback lets them grow to a few MiB
  // each) and whatever the relay holds. A relay that kept reading upstream
  // would take the whole file.
  constexpr std::uint64_t inFlightLimit = 48 * 1024 * 1024;
  service().respond([](const seenRequest&) {
    fakeReply r;
    r.GeneratedSize = size;
    r.ChunkSize = 256 * 1024;
    return r;
  });
  struct Case {
    const char* what;
    bool readsOn;  // else the browser leaves while paused
  };
  for (const Case c : {Case{"then reads on", true}, Case{"then leaves", false}}) {
    SCOPED_TRACE(c.what);
    // bytesSent is a running total over all tests and both cases here, so only the difference from
    // this reading says anything about the current transfer.
    const std::uint64_t sentBefore = service().bytesSent();
    const int abortedBefore = service().abortedByPeer();
    httpConnection browser(port(), patience);
    browser.send(rawRequest(port(), dlTarget(videoAddress)));
    ASSERT_TRUE(browser.readHeader()) << browser.error();
    // One byte received proves that the body has begun to flow. Otherwise the stall measured next
    // might only be the quiet before the first byte.
    ASSERT_TRUE(browser.readBody(1)) << browser.error();
    ASSERT_TRUE(videoServerStalls());
    EXPECT_LT(service().bytesSent() - sentBefore, inFlightLimit);
    EXPECT_EQ(1, running());
    if (c.readsOn) {
      // Reading on must also set the stalled upstream transfer going again; the full size and the
      // comparison show that nothing was dropped or repeated around the pause.
      ASSERT_TRUE(browser.readRest()) << browser.error();
      ASSERT_EQ(size, browser.result().Body.size());
      EXPECT_TRUE(browser.result().Body == fake::generatedBytes(0, size)) << "bytes lost or changed in the pause";
    } else {
      // Here the browser goes while the relay is held up with data it cannot deliver, and the
      // relay must still notice and end the upstream request.
      browser.close();
      EXPECT_TRUE(service().waitAbortedByPeer(abortedBefore + 1, patience)) << "the upstream transfer was left running";
    }
    EXPECT_TRUE(noDownloads());
  }
}

TEST_F(RelayHost, TheHostTestedIsTheHostAsked) {
  service().respond(smallVideo);
  const std::vector<std::string> suffixes = serviceHosts{}.RelaySuffixes;
  struct Case {
    std::string address;
    std::string host;      // as the video server saw it, lower-cased, no port
    std::string hostLine;  // the Host header as sent
    std::string path;
  };
  // What comes before the "@" is user information, even with a backslash in it, so the host in the
  // fifth case is a.bilivideo.com. "%2e" is decoded to a dot before the host is used, and a colon
  // without a port leaves no trace in the Host line.
  const Case cases[] = {
      {"HTTPS://UPOS.BILIVIDEO.COM/a.mp4", "upos.bilivideo.com", "UPOS.BILIVIDEO.COM", "/a.mp4"},
      {"https://cn.bilibili.com:8443/v.mp4", "cn.bilibili.com", "cn.bilibili.com:8443", "/v.mp4"},
      {"https://a.bilivideo.com:/x", "a.bilivideo.com", "a.bilivideo.com", "/x"},
      {"https://x%2ebilivideo.com/a", "x.bilivideo.com", "x.bilivideo.com", "/a"},
      {"https://evil.com\\@a.bilivideo.com/x", "a.bilivideo.com", "a.bilivideo.com", "/x"},
      {"https://user:pw@i0.hdslb.com/y.jpg", "i0.hdslb.com", "i0.hdslb.com", "/y.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    service().clearRequests();
    const auto res = request(port(), dlTarget(c.address));
    EXPECT_EQ(200u, res.Status) << res.Body;
    const seenRequest up = onlyRequest();
    EXPECT_EQ(c.host, up.Host);
    // The Host line keeps the case as typed and a port that was given, whereas up.Host is
    // lower-cased and has no port; hence two expected values.
    EXPECT_EQ(c.hostLine, up.header("host"));
    EXPECT_EQ(c.path, up.Path);
    // Puts the host that the video server really saw through the relay's own check, so the name
    // that was tested and the name that was asked cannot drift apart.
    EXPECT_TRUE(hostAllowed(up.Host, suffixes));
    EXPECT_EQ("", up.header("authorization"));  // credentials in the address never go upstream
  }
}

}  // namespace
}  // namespace reelkite
