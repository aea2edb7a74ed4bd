// Which requests to the API host go once more: those the server provably
// never processed (a refused HTTP/2 stream, one above a GOAWAY's last), and
// those on a kept HTTP/1.1 connection that ended before any answer (the
// keep-alive race). Everything else is reported as it is, and nothing is
// sent a third time.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/fake/fixtures.h"
#include "tests/support/draining_front.h"
#include "tests/support/world.h"

namespace reelkite {
namespace {

using testing::drainedRequest;
using testing::frontAction;

bool isView(const drainedRequest& r) { return r.Target.starts_with("/x/web-interface/view"); }

TEST(Resend, OnlyWhatTheServerNeverProcessedGoesOnceMoreAndNeverTwice) {
  struct Case {
    std::string name;
    bool http2;
    bool kept;           // a paste went before, so the connection answered already
    frontAction action;  // for the view request...
    int times;           // ...this many times, answered after
    unsigned status;
    int views;  // view requests the front met
  };
  const Case cases[] = {
      {"h2: a refused stream", true, true, frontAction::refuse, 1, 200, 2},
      {"h2: a refused stream on a new connection", true, false, frontAction::refuse, 1, 200, 2},
      {"h2: a GOAWAY below the stream", true, true, frontAction::goAwayBelow, 1, 200, 2},
      {"h2: refused twice", true, true, frontAction::refuse, 2, 502, 2},
      {"h2: a reset with another code", true, true, frontAction::reset, 1, 502, 1},
      {"h2: the peer's close", true, true, frontAction::close, 1, 502, 1},
      {"HTTP/1.1: a kept connection closed as the request arrives", false, true, frontAction::close, 1, 200, 2},
      {"HTTP/1.1: closed twice", false, true, frontAction::close, 2, 502, 2},
      {"HTTP/1.1: a new connection closed as the request arrives", false, false, frontAction::close, 1, 502, 1},
  };
  const std::string paste = testing::parseTarget(std::string{fake::fixtureBvid});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::fakeService fake;
    fake.respond(fake::fixtureReply);
    testing::drainingFront front{fake, c.http2};
    const testing::appServer app = testing::startAppServer(front.hosts());
    if (c.kept) {
      ASSERT_EQ(200u, testing::request(app.Port, paste).Status);
    }
    const auto before = front.requests().size();
    int left = c.times;
    front.setRule([&left, action = c.action](const drainedRequest& r) {
      if (!isView(r) || left == 0) return frontAction::answer;
      --left;
      return action;
    });
    const auto reply = testing::request(app.Port, paste);
    EXPECT_EQ(c.status, reply.Status) << reply.Body;
    const auto seen = front.requests();
    EXPECT_EQ(c.views, std::count_if(seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end(), isView));
    for (const auto& r : seen) EXPECT_EQ(c.http2, r.Http2) << r.Target;
  }
}

}  // namespace
}  // namespace reelkite
