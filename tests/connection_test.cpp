// The connection to the API host: opened when the page is served, kept in
// use by the page's pings, and shared by every request of a resolution.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/fake/fixtures.h"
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

}  // namespace
}  // namespace reelkite
