// /api/parse against the fake service: link forms, the service's failures,
// and how the answers for each quality are merged.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "http/text.h"
#include "resolve/formats.h"
#include "resolve/service.h"
#include "tests/fake/fixtures.h"
#include "tests/support/world.h"

namespace reelkite {
namespace {

using fake::fakeReply;
using fake::seenRequest;
using nlohmann::json;
using testing::parse;
using testing::requestsTo;
using testing::service;

// json::parse throws on text that is not JSON, so a reply of another kind fails the test here.
json body(const testing::httpResult& res) { return json::parse(res.Body); }

fakeReply jsonReply(const std::string& text, unsigned status = 200) {
  fakeReply r;
  r.Status = status;
  r.Headers = {{"Content-Type", "application/json"}};
  r.Body = text;
  return r;
}

// A play-URL answer: its quality, the offered list and names, and n parts.
std::string playAnswer(std::int64_t quality, const std::vector<std::int64_t>& offered,
                       const std::vector<std::string>& names, int parts) {
  // Starts as an array and not as null, so that zero parts still give "durl":[]. For quality 64
  // the second part gets size 64002 and a URL ending in 64-2.mp4; the plain http is deliberate
  // input for the https checks below.
  json durl = json::array();
  for (int i = 1; i <= parts; ++i) {
    durl.push_back({{"url", "http://v.bilivideo.com/" + std::to_string(quality) + "-" + std::to_string(i) + ".mp4"},
                    {"size", quality * 1000 + i},
                    {"order", i}});
  }
  return json{
      {"code", 0},
      {"data", {{"quality", quality}, {"accept_quality", offered}, {"accept_description", names}, {"durl", durl}}}}
      .dump();
}

// The fake service and its request log are shared by the tests, so each test starts by putting the
// fixture replies back and emptying the log. This also drops a responder left by the test before,
// which may hold references to that test's locals.
class Parse : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::appPort();
    service().respond(fake::fixtureReply);
    service().clearRequests();
  }
};

// The same resolutions over HTTP/1.1 straight to the fake, and over HTTP/2
// through nginx before it, as the real service is reached.
enum class wire { http11, h2 };

// The static parse hides testing::parse inside the TEST_P bodies, so the same unqualified call
// goes to the app server that belongs to the parameter. A test that needs a server of its own
// starts from hosts() to keep the same wire.
class ParseOver : public Parse, public ::testing::WithParamInterface<wire> {
 protected:
  void SetUp() override {
    // The skip returns from SetUp at once, and gtest then leaves the test body out. It has to come
    // before anything that would use nginx.
    if (GetParam() == wire::h2 && !testing::haveNginx()) GTEST_SKIP() << "needs Debian's nginx";
    Parse::SetUp();
  }
  static serviceHosts hosts() { return GetParam() == wire::h2 ? testing::h2Hosts() : service().hosts(); }
  static testing::httpResult parse(const std::string& link) {
    return testing::request(GetParam() == wire::h2 ? testing::h2AppPort() : testing::appPort(),
                            testing::parseTarget(link));
  }
};

// The lambda supplies the last part of the test name, as in
// Parse/ParseOver.EachExchangeEndsAtTheTimeLimit/h2, in place of a bare index.
INSTANTIATE_TEST_SUITE_P(Parse, ParseOver, ::testing::Values(wire::http11, wire::h2),
                         [](const auto& info) { return info.param == wire::h2 ? "h2" : "http11"; });

TEST_F(Parse, FullAddressGivesEveryQualityOfThePage) {
  const auto res = parse("https://www.bilibili.com/video/BV1Qx4y1c7Kp/?p=2&vd_source=x");
  EXPECT_EQ(200u, res.Status);
  EXPECT_EQ("application/json; charset=utf-8", res.header("content-type"));
  EXPECT_EQ(
      R"({"title":"【实况】三段式演示 \u003c第一季\u003e \u0026 花絮 - P2 P2 正片","owner":"测试UP主",)"
      R"("cover":"https://i0.hdslb.com/bfs/archive/5c1a8e0f2b7d4c3e9a61f0d2b8e7c6a5d4f3e2b1.jpg","duration":1105,)"
      R"("formats":[{"quality":64,"label":"高清 720P","parts":[{"url":"https://upos-sz-mirrorcos.bilivideo.com/)"
      R"(upgcxcode/02/01/27000102/27000102-1-208.mp4?e=ig8euxZM2rNcNbRVhwdVhwdlhWdVhwdVhoNvNC8BqJIzNbfq9rVEuxTEnE8L5F6VnEsSTx0vkX8fqJeYTj_lta53NCM=)"
      R"(\u0026uipk=5\u0026nbs=1\u0026deadline=1765800000\u0026gen=playurlv2\u0026os=cosbv\u0026oi=0\u0026trid=0123456789abcdefh)"
      R"(\u0026mid=0\u0026platform=html5\u0026upsig=0123456789abcdef0123456789abcdef\u0026uparams=e,uipk,nbs,deadline,gen,os,oi,trid,mid,platform)"
      R"(\u0026bvc=vod\u0026nettype=0\u0026bw=715000\u0026orderid=0,1\u0026logo=80000000","size":98765432}]},)"
      R"({"quality":16,"label":"流畅 360P","parts":[)"
      R"({"url":"https://cn-gdfs-ct-01-07.bilivideo.com/upgcxcode/02/01/27000102/27000102-1-16.mp4?e=ig8euxZM2rNc\u0026platform=html5\u0026upsig=aa","size":12345678},)"
      R"({"url":"https://cn-gdfs-ct-01-07.bilivideo.com/upgcxcode/02/01/27000102/27000102-2-16.mp4?e=ig8euxZM2rNc\u0026platform=html5\u0026upsig=bb","size":10234567}]}]})"
      "\n",
      res.Body);

  const auto views = requestsTo("/x/web-interface/view");
  ASSERT_EQ(1u, views.size());
  EXPECT_EQ("bvid=BV1Qx4y1c7Kp", views[0].Query);
  const auto plays = requestsTo("/x/player/playurl");
  ASSERT_EQ(2u, plays.size());  // 64 first; 16 by a worker
  // The position in the log matters: 64 has to be asked first, because its answer lists the other
  // qualities. The cid is that of page 2, taken from p=2 in the link.
  EXPECT_EQ("bvid=BV1Qx4y1c7Kp&cid=27000102&fnval=0&high_quality=1&platform=html5&qn=64", plays[0].Query);
  EXPECT_EQ("bvid=BV1Qx4y1c7Kp&cid=27000102&fnval=0&high_quality=1&platform=html5&qn=16", plays[1].Query);
  for (const auto& r : service().requests()) {
    SCOPED_TRACE(r.Target);
    EXPECT_EQ("GET", r.Method);
    EXPECT_EQ(browserUserAgent, r.header("user-agent"));
    EXPECT_EQ("https://www.bilibili.com/", r.header("referer"));
    EXPECT_EQ("", r.header("cookie"));
    EXPECT_EQ("", r.header("accept"));
    // Only the presence of gzip is required, so other encodings may be offered beside it.
    EXPECT_NE(std::string::npos, r.header("accept-encoding").find("gzip"));
  }
}

TEST_F(Parse, EveryLinkFormFindsVideoAndPage) {
  struct Case {
    std::string link;
    std::string title;  // "" for the video's title alone
    std::int64_t duration;
  };
  const std::string p1 = " - P1 P1 开场";
  const std::string p2 = " - P2 P2 正片";
  // The durations tell the pages apart: 612 for page 1, 1105 for page 2 and 117 for page 3. %2B2
  // decodes to +2, which still counts as page 2, and 9 falls back to page 3. Words before a full
  // address lose its p, while words before a bare BV number do not.
  const Case cases[] = {
      {"BV1Qx4y1c7Kp", p1, 612},
      {"  av170001\n", p1, 612},
      {"AV170001", p1, 612},
      {"https://www.bilibili.com/video/BV1Qx4y1c7Kp?p=3", "", 117},  // page 3 has no part name
      {"https://www.bilibili.com/video/BV1Qx4y1c7Kp?p=9", "", 117},  // beyond the last page
      {"https://www.bilibili.com/video/BV1Qx4y1c7Kp?p=%2B2", p2, 1105},
      {"标题 https://www.bilibili.com/video/BV1Qx4y1c7Kp?p=2", p1, 612},  // words in front
      {"标题 BV1Qx4y1c7Kp?p=2", p2, 1105},
      {"看看 https://b23.tv/AbC123?share=1 好看", p2, 1105},  // the short link's target has p=2
      {"http://b23.tv/AbC123", p2, 1105},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    const auto res = parse(c.link);
    ASSERT_EQ(200u, res.Status) << res.Body;
    // After decoding, the title holds plain <, > and &; their escaped form is checked in the test
    // of the full address.
    EXPECT_EQ("【实况】三段式演示 <第一季> & 花絮" + c.title, body(res)["title"]);
    EXPECT_EQ(c.duration, body(res)["duration"]);
  }
  // The log is not cleared between the rows, so index 1 is the view asked for by the second row, "
  // av170001\n", with the blanks and the prefix gone. Rows put in before it would shift the index.
  const auto aids = requestsTo("/x/web-interface/view");
  EXPECT_EQ("aid=170001", aids.at(1).Query);
}

TEST_F(Parse, ShortLinkIsAskedOnceWithoutItsQueryOrReferer) {
  ASSERT_EQ(200u, parse("https://b23.tv/AbC123?share=1").Status);
  const auto shorts = requestsTo("/AbC123");
  ASSERT_EQ(1u, shorts.size());
  // The target would carry a query if there were one, so the exact match shows that share=1 was
  // dropped.
  EXPECT_EQ("/AbC123", shorts[0].Target);
  EXPECT_EQ("b23.tv", shorts[0].Host);
  EXPECT_EQ(browserUserAgent, shorts[0].header("user-agent"));
  EXPECT_EQ("", shorts[0].header("referer"));
  EXPECT_TRUE(requestsTo("/video/BV1Qx4y1c7Kp").empty());  // the redirect target is never fetched
}

TEST_F(Parse, ShortLinkWithoutRedirectLeavesTheText) {
  // A 200 from the short-link host has no redirect to follow, so the link stays in the text as it
  // was. Alone it holds no BV number and gives a 400; with one written after it, the same text
  // resolves.
  service().respond([](const seenRequest& r) {
    if (r.Host == "b23.tv") return jsonReply("{}", 200);
    return fake::fixtureReply(r);
  });
  const auto res = parse("https://b23.tv/AbC123");
  EXPECT_EQ(400u, res.Status);
  EXPECT_EQ("没有识别到 B 站视频链接（需要包含 BV 号）", body(res)["error"]);
  EXPECT_EQ(200u, parse("https://b23.tv/AbC123 BV1Qx4y1c7Kp").Status);

  // A redirect to nowhere ("Location:" and nothing after it) is no redirect either.
  service().respond([](const seenRequest& r) {
    if (r.Host != "b23.tv") return fake::fixtureReply(r);
    fakeReply empty;
    empty.Status = 302;
    empty.Headers = {{"Location", ""}};
    return empty;
  });
  EXPECT_EQ(200u, parse("https://b23.tv/AbC123 BV1Qx4y1c7Kp").Status);
}

TEST_P(ParseOver, ServiceFailuresBecomeTheirMessages) {
  const std::string abnormal200 = "B 站返回了异常内容 (HTTP 200)，可能被风控，请稍后再试";
  // 200,000 open brackets: the parser has to refuse the depth with an ordinary error and not run
  // out of stack.
  std::string deep(200'000, '[');
  struct Case {
    std::string name;
    fakeReply view;
    unsigned status;
    std::string error;  // "*" for any text other than the abnormal-content message
  };
  fakeReply html;
  html.Status = 412;
  html.Body = fake::fixture("error-412.html");
  fakeReply redirect;
  redirect.Status = 302;
  redirect.Headers = {{"Location", "https://passport.example/login"}};
  fakeReply cut = jsonReply(fake::fixture("view-3-pages.json"));
  // The status 200 has gone out before the body breaks off, so the message expected for this row
  // names HTTP 200 and not a failed connection.
  cut.CutAfter = 500;
  fakeReply zipped = jsonReply(fake::fixture("view-3-pages.json"));
  zipped.Gzip = true;
  // The title alone is 4 << 20 = 4,194,304 bytes, so the JSON around it carries the body just past
  // 4 MiB. The text is well formed, which leaves its size as the reason to refuse it.
  const std::string big = R"({"code":0,"data":{"bvid":"BV1Qx4y1c7Kp","title":")" + std::string(4 << 20, 'x') + "\"}}";
  // Three outcomes are kept apart. A code other than 0 is the service's own refusal and gives 400
  // with its message and code. A reply that cannot be read as an answer gives 502 and the HTTP
  // status. A readable answer whose data is absent or of the wrong type gives 502 with another
  // text. Null data counts as a video without pages, and a missing code counts as 0. The invalid
  // byte \xff comes back as U+FFFD.
  const Case cases[] = {
      {"not found", jsonReply(fake::fixture("error-not-found.json")), 400, "啥都木有 (-404)"},
      {"empty message", jsonReply(R"({"code":-404,"message":""})"), 400, " (-404)"},
      {"positive code", jsonReply(R"({"code":62002,"message":"稿件不可见","data":{}})"), 400, "稿件不可见 (62002)"},
      {"html", html, 502, "B 站返回了异常内容 (HTTP 412)，可能被风控，请稍后再试"},
      {"redirect", redirect, 502, "B 站返回了异常内容 (HTTP 302)，可能被风控，请稍后再试"},
      {"empty", jsonReply(""), 502, abnormal200},
      {"cut short", cut, 502, abnormal200},
      {"over 4 MiB", jsonReply(big), 502, abnormal200},
      {"too deep", jsonReply(deep), 502, abnormal200},
      {"text after", jsonReply(R"({"code":0,"data":{}} x)"), 502, abnormal200},
      {"string code", jsonReply(R"({"code":"0","data":{}})"), 502, abnormal200},
      {"fraction code", jsonReply(R"({"code":1.5,"data":{}})"), 502, abnormal200},
      {"number message", jsonReply(R"({"code":-1,"message":5})"), 502, abnormal200},
      {"array", jsonReply(R"([1])"), 502, abnormal200},
      {"no data", jsonReply(R"({"code":0,"message":"0"})"), 502, "*"},
      {"wrong type", jsonReply(R"({"code":0,"data":{"title":5}})"), 502, "*"},
      {"data not an object", jsonReply(R"({"code":0,"data":"x"})"), 502, "*"},
      {"null data", jsonReply(R"({"code":0,"data":null})"), 400, "没有找到视频分P"},
      {"no pages", jsonReply(R"({"data":{"pages":[]}})"), 400, "没有找到视频分P"},
      {"gzip", zipped, 200, ""},
      {"invalid utf-8", jsonReply("{\"code\":-1,\"message\":\"bad \xff\"}"), 400, "bad \xEF\xBF\xBD (-1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The responder refers to the current row, so it is set anew in each round before the request
    // goes out.
    service().respond([&c](const seenRequest& r) {
      if (r.Path == "/x/web-interface/view") return c.view;
      return fake::fixtureReply(r);
    });
    service().clearRequests();
    const auto res = parse("BV1Qx4y1c7Kp");
    EXPECT_EQ(c.status, res.Status);
    // A success has no error text, and it does go on to ask for play URLs, so the checks below do
    // not apply to it.
    if (c.status == 200) continue;
    const std::string error = body(res)["error"];
    if (c.error == "*") {
      EXPECT_FALSE(error.empty());
      EXPECT_EQ(std::string::npos, error.find("异常内容"));
    } else {
      EXPECT_EQ(c.error, error);
    }
    EXPECT_TRUE(requestsTo("/x/player/playurl").empty());  // a failed view asks nothing more
  }
}

// Starts an app server of its own whose connections are sent to a closed local port. The message
// must still name the public address that was asked for, not the one the connection went to.
TEST(ParseUnreachable, NamesTheAddressThatFailed) {
  serviceHosts hosts = service().hosts();
  hosts.ConnectTo = {"::127.0.0.1:" + std::to_string(testing::closedPort())};
  const auto p = testing::startAppServer(hosts).Port;
  const auto res = testing::request(p, testing::parseTarget("BV1Qx4y1c7Kp"));
  EXPECT_EQ(502u, res.Status);
  const std::string error = body(res)["error"];
  const std::string prefix = "无法连接 B 站：Get \"https://api.bilibili.com/x/web-interface/view?bvid=BV1Qx4y1c7Kp\": ";
  EXPECT_EQ(prefix, error.substr(0, prefix.size()));
  // The reason after the prefix depends on the system, so it only has to be there.
  EXPECT_GT(error.size(), prefix.size());
}

TEST_P(ParseOver, AnswersAreMergedPerQualityHighestFirst) {
  using answers = std::map<std::string, std::string>;  // qn → play-URL answer
  struct Case {
    std::string name;
    answers play;
    std::string want;                // "quality:label:parts ..." or the error text
    std::vector<std::string> asked;  // qn values asked, in any order
  };
  // In the first row, the first answer has 64 with one part, and the worker for 80 gets 64 with
  // two. 80 stands before 64 in the offered list, so its answer supplies the format, 64:高清:2, and
  // the refused 32 is left out. Labels come from the first answer's names; a quality without one
  // is labelled with its number. Where the first answer's quality is not in its own list, 64 is
  // asked a second time by a worker.
  const Case cases[] = {
      {"worker for 80 answers with 64",
       {{"64", playAnswer(64, {80, 64, 32, 16}, {"超清", "高清", "清晰", "流畅"}, 1)},
        {"80", playAnswer(64, {80, 64, 32, 16}, {}, 2)},
        {"32", R"({"code":-10403,"message":"no"})"},
        {"16", playAnswer(16, {}, {}, 1)}},
       "64:高清:2 16:流畅:1",
       {"16", "32", "64", "80"}},
      {"first quality not offered",
       {{"64", playAnswer(32, {64, 16}, {"高清", "流畅"}, 1)}, {"16", playAnswer(16, {}, {}, 1)}},
       "32:32:1 16:流畅:1",  // the worker for 64 got 32 as well; 32 has no name
       {"16", "64", "64"}},
      {"no offered list", {{"64", playAnswer(32, {}, {"清晰 480P"}, 3)}}, "32:清晰 480P:3", {"64"}},
      {"no offered list, no names", {{"64", playAnswer(32, {}, {""}, 1)}}, "32:32:1", {"64"}},
      {"fewer names than qualities",
       {{"64", playAnswer(64, {64, 16, 116}, {"高清"}, 1)},
        {"16", playAnswer(16, {}, {}, 1)},
        {"116", playAnswer(116, {}, {}, 1)}},
       "116:116:1 64:高清:1 16:16:1",
       {"116", "16", "64"}},
      {"empty durl leaves the quality to a later answer",
       {{"64", playAnswer(64, {64, 16}, {"高清", "流畅"}, 0)}, {"16", playAnswer(64, {}, {}, 2)}},
       "64:高清:2",
       {"16", "64"}},
      {"repeated code keeps the last name",
       {{"64", playAnswer(64, {64, 16, 64}, {"a", "b", "c"}, 1)}, {"16", playAnswer(16, {}, {}, 1)}},
       "64:c:1 16:b:1",
       {"16", "64"}},
      {"nothing downloadable",
       {{"64", playAnswer(64, {64, 16}, {}, 0)}, {"16", playAnswer(16, {}, {}, 0)}},
       "没有找到可下载的 mp4（可能是会员或地区限制视频）",
       {"16", "64"}},
      {"first answer refused",
       {{"64", R"({"code":-10403,"message":"大会员专享限制"})"}},
       "大会员专享限制 (-10403)",
       {"64"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service().respond([&c](const seenRequest& r) {
      if (r.Path != "/x/player/playurl") return fake::fixtureReply(r);
      const auto it = c.play.find(queryValue(r.Query, "qn"));
      // A quality the row does not list is refused by the service, so an unexpected request does
      // no more than show up in the asked list.
      return jsonReply(it == c.play.end() ? R"({"code":-1,"message":"x"})" : it->second);
    });
    service().clearRequests();
    const auto res = parse("BV1Qx4y1c7Kp");
    std::string got;
    const json reply = body(res);
    if (res.Status == 200) {
      for (const auto& f : reply["formats"]) {
        if (!got.empty()) got += " ";
        got += std::to_string(f["quality"].get<int>()) + ":" + f["label"].get<std::string>() + ":" +
               std::to_string(f["parts"].size());
        for (const auto& p : f["parts"]) EXPECT_EQ(0u, p["url"].get<std::string>().rfind("https://", 0));
      }
    } else {
      EXPECT_EQ(400u, res.Status);
      got = reply["error"];
    }
    EXPECT_EQ(c.want, got);
    std::vector<std::string> asked;
    for (const auto& r : requestsTo("/x/player/playurl")) asked.push_back(queryValue(r.Query, "qn"));
    // Workers run side by side and their order in the log is not fixed. The values are sorted as
    // strings, so a row has to list "116" before "16".
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(c.asked, asked);
  }
}

TEST_P(ParseOver, FurtherQualitiesAreAskedForAllAtOnce) {
  // The fake holds every further request until three are waiting together,
  // which only happens when they are in flight side by side.
  std::mutex lock;
  std::condition_variable changed;
  int waiting = 0;
  int mostAtOnce = 0;
  service().respond([&](const seenRequest& r) {
    if (r.Path != "/x/player/playurl") return fake::fixtureReply(r);
    const std::string qn = queryValue(r.Query, "qn");
    const auto quality = std::stoll(qn);
    // The first request must not wait: the other three are sent only once its answer has given the
    // offered list.
    if (qn != "64") {
      std::unique_lock hold{lock};
      mostAtOnce = std::max(mostAtOnce, ++waiting);
      changed.notify_all();
      // The condition reads mostAtOnce, which does not fall again, so a thread that wakes late
      // still finds it true. The time limit lets the handler return even if three never come.
      changed.wait_for(hold, std::chrono::seconds(10), [&] { return mostAtOnce >= 3; });
    }
    return jsonReply(playAnswer(quality, {80, 64, 32, 16}, {"超清", "高清", "清晰", "流畅"}, 1));
  });
  const auto res = parse("BV1Qx4y1c7Kp");
  ASSERT_EQ(200u, res.Status);
  EXPECT_EQ(3, mostAtOnce);
  std::vector<int> qualities;
  const json reply = body(res);
  for (const auto& f : reply["formats"]) qualities.push_back(f["quality"]);
  // 80 comes first although 64 was answered before it: the formats are ordered by quality, not by
  // arrival.
  EXPECT_EQ((std::vector<int>{80, 64, 32, 16}), qualities);
}

}  // namespace
}  // namespace reelkite

namespace reelkite {
namespace {

TEST_P(ParseOver, EachExchangeEndsAtTheTimeLimit) {
  // One video's view never answers; the other's answers at once and then
  // sends its body too slowly to finish. Both end at the limit, made short
  // here so that the test does not wait the program's twenty seconds.
  serviceHosts limits = hosts();
  // Set on a copy of the hosts and given to a separate server, so the shared app server keeps its
  // own limit.
  limits.ExchangeLimit = std::chrono::seconds(3);
  const std::uint16_t limited = testing::startAppServer(limits).Port;
  const auto parseLimited = [limited](const std::string& link) {
    // Not parse(), which would go to the shared server and its longer limit.
    return testing::request(limited, "/api/parse?url=" + formEncode(link));
  };
  service().respond([](const seenRequest& r) {
    if (r.Path != "/x/web-interface/view") return fake::fixtureReply(r);
    fakeReply slow = jsonReply(fake::fixture("view-3-pages.json"));
    // Both videos get the same view reply and differ only in pace. Two minutes of silence lie far
    // beyond the limit of three seconds, and so does a body sent in pieces of 64 bytes, as a
    // single pause of five seconds is already too long.
    if (queryValue(r.Query, "bvid") == "BV1Slow00000") {
      slow.Delay = std::chrono::minutes(2);
    } else {
      slow.ChunkSize = 64;
      slow.ChunkDelay = std::chrono::seconds(5);
    }
    return slow;
  });
  testing::httpResult silent;
  // The two run side by side, so the test waits for about one limit and not two. Nothing may
  // return from the test between here and the join, since a std::thread destroyed while joinable
  // terminates the process.
  std::thread first([&] { silent = parseLimited("BV1Slow00000"); });
  const auto trickle = parseLimited("BV1Qx4y1c7Kp");
  // silent is written by the other thread and may be read only after this.
  first.join();
  EXPECT_EQ(502u, silent.Status);
  EXPECT_EQ(0u, body(silent)["error"].get<std::string>().rfind("无法连接 B 站：Get \"https://api.bilibili.com/", 0))
      << silent.Body;
  EXPECT_EQ(502u, trickle.Status);
  // Here the status line had arrived before time ran out, so the failure is told as abnormal
  // content with HTTP 200. The silent exchange never got that far and is told as a failed
  // connection.
  EXPECT_EQ("B 站返回了异常内容 (HTTP 200)，可能被风控，请稍后再试", body(trickle)["error"]);
}

}  // namespace
}  // namespace reelkite

namespace reelkite {
namespace {

// A play-URL answer as decoded: its quality, the offered list and names, and n parts.
playData play(std::int64_t quality, std::vector<std::int64_t> offered, std::vector<std::string> names, int parts) {
  // The URLs do not name the quality, so tests tell two answers of the same quality apart by their
  // number of parts.
  playData p{quality, std::move(offered), std::move(names), {}};
  for (int i = 1; i <= parts; ++i) p.Durl.push_back({"http://v.bilivideo.com/" + std::to_string(i), i});
  return p;
}

// "quality:label:parts ..." of the formats.
std::string described(const std::vector<format>& formats) {
  // No formats give an empty string, which is what the row "nothing downloadable" expects.
  std::string out;
  for (const format& f : formats) {
    if (!out.empty()) out += " ";
    out += std::to_string(f.Quality) + ":" + f.Label + ":" + std::to_string(f.Parts.size());
  }
  return out;
}

// The merging rules on their own, without a service or threads: the answers are handed over as
// fetchOffered would leave them, with the first answer in the slot of its own quality and
// std::nullopt for a request that failed.
TEST(Merge, AnswersBecomeOneFormatPerQualityHighestFirst) {
  const std::vector<std::string> names = {"超清", "高清", "清晰", "流畅"};
  const playData first = play(64, {80, 64, 32, 16}, names, 1);
  const playData notOffered = play(32, {64, 16}, {"高清", "流畅"}, 1);
  const playData noParts = play(64, {64, 16}, {"高清", "流畅"}, 0);
  const playData repeated = play(64, {64, 16, 64}, {"a", "b", "c"}, 1);
  const playData fewerNames = play(64, {64, 16, 116}, {"高清"}, 1);
  struct Case {
    std::string name;
    playData first;
    playAnswers answers;  // by offered position
    std::string want;
  };
  // The order of the slots decides which answer supplies a quality, and an answer without parts
  // supplies none. In the row with the empty durl, slot 0 has 64 without parts, so slot 1, asked
  // for 16 but answered with 64 and two parts, gives 64:高清:2. Where 64 is offered twice, as a and
  // then c, one format comes out, labelled c.
  const Case cases[] = {
      {"worker for 80 answers with 64",
       first,
       {play(64, {}, {}, 2), first, std::nullopt, play(16, {}, {}, 1)},
       "64:高清:2 16:流畅:1"},
      {"first quality not offered", notOffered, {notOffered, play(16, {}, {}, 1)}, "32:32:1 16:流畅:1"},
      {"no offered list", play(32, {}, {"清晰 480P"}, 3), {play(32, {}, {"清晰 480P"}, 3)}, "32:清晰 480P:3"},
      {"no offered list, no names", play(32, {}, {""}, 1), {play(32, {}, {""}, 1)}, "32:32:1"},
      {"fewer names than qualities",
       fewerNames,
       {fewerNames, play(16, {}, {}, 1), play(116, {}, {}, 1)},
       "116:116:1 64:高清:1 16:16:1"},
      {"empty durl leaves the quality to a later answer", noParts, {noParts, play(64, {}, {}, 2)}, "64:高清:2"},
      {"repeated code keeps the last name", repeated, {repeated, play(16, {}, {}, 1), repeated}, "64:c:1 16:b:1"},
      {"nothing downloadable", noParts, {noParts, play(16, {}, {}, 0)}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto formats = mergeFormats(c.first, c.answers);
    EXPECT_EQ(c.want, described(formats));
    for (const format& f : formats) {
      for (const part& p : f.Parts) EXPECT_EQ(0u, p.URL.rfind("https://", 0));
    }
  }
}

TEST(Merge, EveryOtherOfferedQualityIsFetchedIntoItsOwnSlot) {
  // 64 is the quality already at hand and is offered twice, so five slots need only three
  // requests: 80, 32 and 16.
  const playData first = play(64, {80, 64, 32, 64, 16}, {}, 1);
  std::mutex lock;
  std::vector<std::int64_t> asked;
  const playAnswers answers = fetchOffered(first, [&](std::int64_t quality) {
    {
      // The callback may run on several threads at once, so the shared list needs the lock. The
      // block releases it before the answer is made or the exception thrown.
      const std::lock_guard hold{lock};
      asked.push_back(quality);
    }
    // An exception in one fetch must stay with its slot: it is expected neither to leave
    // fetchOffered nor to cost the other answers.
    if (quality == 32) throw std::runtime_error("refused");
    // Two parts, against one in the first answer, so the size of Durl shows below which of the two
    // a slot holds.
    return play(quality, {}, {}, 2);
  });
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ((std::vector<std::int64_t>{16, 32, 80}), asked);
  // An ASSERT, since the checks after it index all five slots.
  ASSERT_EQ(5u, answers.size());
  EXPECT_EQ(80, answers[0]->Quality);
  EXPECT_EQ(1u, answers[1]->Durl.size());  // the first answer, where its quality stands
  EXPECT_FALSE(answers[2]);
  EXPECT_EQ(1u, answers[3]->Durl.size());
  EXPECT_EQ(16, answers[4]->Quality);
}

}  // namespace
}  // namespace reelkite
