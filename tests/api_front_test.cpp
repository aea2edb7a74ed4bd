// nginx as the API host's front before the fake, through the program's own
// client: what passes, over which protocol, and what its log tells.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "resolve/service.h"
#include "tests/support/nginx.h"
#include "tests/support/wait.h"

namespace reelkite {
namespace {

using namespace std::chrono_literals;
using testing::apiFront;

// Runs the same three requests through nginx once for each protocol offer, then compares what the
// client received and what the log recorded with the table of replies. The table mixes a success,
// an error status and a compressed reply.
TEST(ApiFront, PassesEveryReplyUnchangedOverOneKeptConnectionAndLogsIt) {
  if (!std::filesystem::exists(testing::nginxBinary)) GTEST_SKIP() << "needs Debian's nginx";
  struct Reply {
    std::string target;
    long status;
    bool gzip;
  };
  const Reply replies[] = {
      {"/x/web-interface/view?bvid=BV1Qx4y1c7Kp", 200, false},
      {"/x/player/playurl?qn=80&platform=html5", 412, false},
      {"/x/player/playurl?qn=64&fnval=0", 200, true},
  };
  fake::fakeService service;
  // Each answer tells what reached the fake: the Host and the target.
  service.respond([&replies](const fake::seenRequest& req) {
    fake::fakeReply r;
    for (const Reply& reply : replies) {
      if (reply.target == req.Target) {
        r.Status = static_cast<unsigned>(reply.status);
        r.Gzip = reply.gzip;
      }
    }
    // Echoing the Host and target lets the client's body check prove that both crossed the front
    // unaltered, query string included.
    r.Body = req.Host + " " + req.Target;
    return r;
  });
  const testing::scratchDir dir;
  struct Case {
    apiFront::protocols offered;
    std::string protocol;
  };
  const Case cases[] = {{apiFront::protocols::h2AndHttp11, "HTTP/2.0"}, {apiFront::protocols::http11Only, "HTTP/1.1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    const apiFront front{dir, service, c.offered};
    // Each case gets its own front and client, so request numbers are expected to start again at
    // 1.
    const apiClient client{front.hosts(front.port())};
    for (const Reply& reply : replies) {
      SCOPED_TRACE(reply.target);
      const auto got = client.get(client.hosts().ApiBase + reply.target, {}, 1 << 20);
      EXPECT_EQ(reply.status, got.Status);
      EXPECT_EQ("api.bilibili.com " + reply.target, got.Body);
    }
    // The log is polled because an entry may appear after the client already has its reply. The
    // exact count also keeps the index into replies within bounds below.
    ASSERT_TRUE(testing::waitFor([&] { return front.requests().size() == std::size(replies); }, 60s));
    const auto logged = front.requests();
    for (std::size_t i = 0; i < logged.size(); ++i) {
      SCOPED_TRACE(i);
      // One connection value together with the numbers 1, 2 and 3 shows reuse; a reconnect between
      // requests would break the sequence.
      EXPECT_EQ(logged[0].Connection, logged[i].Connection);
      EXPECT_EQ(i + 1, logged[i].Number);
      EXPECT_EQ(c.protocol, logged[i].Protocol);
      EXPECT_EQ(replies[i].target, logged[i].Target);
    }
  }
}

}  // namespace
}  // namespace reelkite
