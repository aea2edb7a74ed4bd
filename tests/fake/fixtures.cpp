/*
 * Turns a request into a canned answer by its host, path and query. API calls get JSON, from a
 * recorded file or from the texts kept here, short links get a redirect, and video hosts get a
 * generated body. No state is kept between calls, so the same request gets the same answer in
 * whatever order a test asks.
 */
#include "tests/fake/fixtures.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "http/text.h"

namespace reelkite::fake {

std::string fixture(const std::string& name) {
  // Binary mode keeps the recorded bytes as they are. The file is read anew on each call, and a
  // missing one throws instead of passing as an empty reply.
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

// The markup video: every text the page shows from it is HTML, and its part
// address carries both kinds of quote, "<", ">" and "&".
constexpr std::string_view markupView =
    R"({"code":0,"message":"0","ttl":1,"data":{"bvid":"BV1Markup000","aid":170002,"videos":1,)"
    R"("pic":"http://i0.hdslb.com/bfs/archive/markup.jpg","title":"<img src=x onerror=\"window.__pwned=1\">标题",)"
    R"("duration":75,"owner":{"mid":4000124,"name":"<b>主</b>"},"cid":27000201,)"
    R"("pages":[{"cid":27000201,"page":1,"from":"vupload","part":"<s>分P</s>","duration":75}]}})";
// The backslashes are JSON escapes, so the parsed address holds real double quotes. Its host ends
// in .bilivideo.com, so fixtureReply serves a file for it too.
constexpr std::string_view markupPlay =
    R"({"code":0,"message":"0","ttl":1,"data":{"quality":64,"format":"mp4720","timelength":75000,)"
    R"("accept_format":"mp4720","accept_description":["<i>高清</i>"],"accept_quality":[64],)"
    R"("durl":[{"order":1,"length":75000,"size":2048,)"
    R"("url":"https://upos-markup.bilivideo.com/markup.mp4?a=1&b=\"x\"&c='y'&d=<z>","backup_url":null}]}})";

bool endsWith(const std::string& host, std::string_view suffix) {
  // The suffix includes its leading dot, and the host must be longer: "a.hdslb.com" matches,
  // ".hdslb.com" alone does not.
  return host.size() > suffix.size() && host.ends_with(suffix);
}

}  // namespace

fakeReply fixtureReply(const seenRequest& req) {
  // The markup video is tested first, because the general branches below match the same paths and
  // would answer it with the not-found envelope.
  if (req.Host == "api.bilibili.com" && req.Path == "/x/web-interface/view" &&
      queryValue(req.Query, "bvid") == fixtureMarkupBvid) {
    return json(std::string{markupView});
  }
  if (req.Host == "api.bilibili.com" && req.Path == "/x/player/playurl" &&
      queryValue(req.Query, "bvid") == fixtureMarkupBvid) {
    return json(std::string{markupPlay});
  }
  if (req.Host == "api.bilibili.com" && req.Path == "/x/web-interface/view") {
    // Either identifier is enough here, while the play address branch below looks at bvid alone.
    const bool known = queryValue(req.Query, "bvid") == fixtureBvid || queryValue(req.Query, "aid") == fixtureAid;
    return json(fixture(known ? "view-3-pages.json" : "error-not-found.json"));
  }
  if (req.Host == "api.bilibili.com" && req.Path == "/x/player/playurl") {
    const std::string qn = queryValue(req.Query, "qn");
    if (queryValue(req.Query, "bvid") != fixtureBvid) return json(fixture("error-not-found.json"));
    if (qn == "64") return json(fixture("playurl-qn64.json"));
    if (qn == "16") return json(fixture("playurl-qn16-two-parts.json"));
    // A quality other than 64 or 16 gets the error envelope, still with HTTP status 200.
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
    r.Headers = {
        {"Content-Type", "video/mp4"}, {"ETag", "\"fixture\""}, {"Last-Modified", "Mon, 01 Dec 2025 00:00:00 GMT"}};
    r.GeneratedSize = fixtureVideoSize;
    // The file is 192 full pieces of 16384 bytes and one of 12345, so pauses of 50 ms add up to
    // about 9.6 seconds.
    if (req.Host == "slow.bilivideo.com") {
      // A file that takes seconds to arrive, for tests of running downloads.
      r.ChunkSize = fixtureSlowPiece;
      r.ChunkDelay = fixtureSlowPause;
    }
    return r;
  }
  fakeReply r;
  r.Status = 404;
  r.Body = "not found\n";
  return r;
}

fakeReply heldVideo(std::size_t firstBytes) {
  fakeReply r;
  r.Headers = {{"Content-Type", "video/mp4"}};
  r.GeneratedSize = fixtureVideoSize;
  // The first chunk is the part sent at once and the pause follows it. With firstBytes at or above
  // fixtureVideoSize the file fits in one chunk and nothing is held back.
  r.ChunkSize = firstBytes;
  r.ChunkDelay = std::chrono::minutes(10);
  return r;
}

}  // namespace reelkite::fake
