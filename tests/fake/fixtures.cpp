#include "tests/fake/fixtures.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "server/text.h"

namespace reelkite::fake {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string{REELKITE_FIXTURES} + "/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("no fixture " + name);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

namespace {

fakeReply json(std::string body) {
  fakeReply r;
  r.Headers = {{"Content-Type", "application/json; charset=utf-8"}};
  r.Body = std::move(body);
  return r;
}

bool endsWith(const std::string& host, std::string_view suffix) {
  return host.size() > suffix.size() && host.ends_with(suffix);
}

}  // namespace

fakeReply fixtureReply(const seenRequest& req) {
  if (req.Host == "api.bilibili.com" && req.Path == "/x/web-interface/view") {
    const bool known = queryValue(req.Query, "bvid") == fixtureBvid || queryValue(req.Query, "aid") == fixtureAid;
    return json(fixture(known ? "view-3-pages.json" : "error-not-found.json"));
  }
  if (req.Host == "api.bilibili.com" && req.Path == "/x/player/playurl") {
    const std::string qn = queryValue(req.Query, "qn");
    if (queryValue(req.Query, "bvid") != fixtureBvid) return json(fixture("error-not-found.json"));
    if (qn == "64") return json(fixture("playurl-qn64.json"));
    if (qn == "16") return json(fixture("playurl-qn16-two-parts.json"));
    return json(fixture("error-not-found.json"));
  }
  if (req.Host == "b23.tv") {
    fakeReply r;
    r.Status = 302;
    r.Headers = {{"Location", std::string{fixtureShortLinkTarget}}, {"Content-Type", "text/html; charset=utf-8"}};
    r.Body = "<a href=\"" + std::string{fixtureShortLinkTarget} + "\">Found</a>.\n";
    return r;
  }
  if (endsWith(req.Host, ".bilivideo.com") || endsWith(req.Host, ".hdslb.com")) {
    fakeReply r;
    r.Headers = {{"Content-Type", "video/mp4"}, {"ETag", "\"fixture\""}, {"Last-Modified", "Mon, 01 Dec 2025 00:00:00 GMT"}};
    r.GeneratedSize = fixtureVideoSize;
    if (req.Host == "slow.bilivideo.com") {
      // A file that takes seconds to arrive, for tests of running downloads.
      r.ChunkSize = 16 * 1024;
      r.ChunkDelay = std::chrono::milliseconds(20);
    }
    return r;
  }
  fakeReply r;
  r.Status = 404;
  r.Body = "not found\n";
  return r;
}

}  // namespace reelkite::fake
