// The fake service on the real service's ports, for running a program
// unchanged against it: tests/wine/service.sh runs it in a private network
// namespace whose /etc/hosts points the service's names at 127.0.0.1.
// Never shipped.
//
//   reelkite_fakeservice [TLS-PORT PLAIN-PORT]     default: 443 80
//
// Once it listens it prints "cert <file>" and "key <file>" (its server
// certificate and key, for a server put in front of it under the same names)
// and last "ca <file>" (the CA that signed the certificate), then serves
// until SIGINT or SIGTERM. Besides the usual fixtures it answers:
// - gzip.bilivideo.com: a gzip-coded body, generatedBytes(0, gzipBodySize);
// - held.bilivideo.com: the usual video file, its first 64 KiB at once and
//   the rest only after ten minutes, so a download stays running;
// - the view API for BV1Status412: 412 with the recorded HTML error page;
// - BV1Qualities: the fixture video's first page offered at four qualities,
//   so that a resolution asks for three of them side by side.

#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "http/text.h"
#include "tests/fake/fake_service.h"
#include "tests/fake/fixtures.h"

namespace {

using namespace reelkite;
using fake::fakeReply;
using fake::seenRequest;

constexpr std::uint64_t gzipBodySize = 300'000;

constexpr std::string_view qualitiesBvid = "BV1Qualities";

fakeReply jsonReply(std::string body) {
  fakeReply r;
  r.Headers = {{"Content-Type", "application/json; charset=utf-8"}};
  r.Body = std::move(body);
  return r;
}

/// The fixture video under qualitiesBvid, its play address answered at
/// whichever of four qualities is asked for (the fixture's 720P otherwise).
fakeReply qualitiesVideo(const seenRequest& req) {
  if (req.Path == "/x/web-interface/view") {
    nlohmann::json view = nlohmann::json::parse(fake::fixture("view-3-pages.json"));
    view["data"]["bvid"] = qualitiesBvid;
    return jsonReply(view.dump());
  }
  const std::vector<std::int64_t> offered = {80, 64, 32, 16};
  nlohmann::json play = nlohmann::json::parse(fake::fixture("playurl-qn64.json"));
  nlohmann::json& data = play["data"];
  data["accept_quality"] = offered;
  data["accept_description"] = {"高清 1080P", "高清 720P", "清晰 480P", "流畅 360P"};
  const std::string asked = queryValue(req.Query, "qn");
  for (const std::int64_t quality : offered) {
    if (asked == std::to_string(quality)) data["quality"] = quality;
  }
  return jsonReply(play.dump());
}

fakeReply answer(const seenRequest& req) {
  if (req.Host == "gzip.bilivideo.com") {
    fakeReply r;
    r.Headers = {{"Content-Type", "video/mp4"}};
    r.Body = fake::generatedBytes(0, gzipBodySize);
    r.Gzip = true;
    return r;
  }
  if (req.Host == "held.bilivideo.com") return fake::heldVideo(64 * 1024);
  if (req.Host == "api.bilibili.com" && queryValue(req.Query, "bvid") == qualitiesBvid) return qualitiesVideo(req);
  if (req.Host == "api.bilibili.com" && queryValue(req.Query, "bvid") == "BV1Status412") {
    fakeReply r;
    r.Status = 412;
    r.Headers = {{"Content-Type", "text/html; charset=utf-8"}};
    r.Body = fake::fixture("error-412.html");
    return r;
  }
  return fake::fixtureReply(req);
}

std::uint16_t port(const char* text) { return static_cast<std::uint16_t>(std::stoul(text)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 1 && argc != 3) {
    std::fputs("usage: reelkite_fakeservice [TLS-PORT PLAIN-PORT]\n", stderr);
    return 2;
  }
  // Blocked before any thread starts, so that every thread inherits the mask
  // and only sigwait below takes them.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);

  fake::fakeService service(argc == 3 ? port(argv[1]) : 443, argc == 3 ? port(argv[2]) : 80);
  service.respond(answer);
  const fake::tempFile cert{"reelkite-test-cert-", ".pem", service.certificates().ServerCertPem};
  const fake::tempFile key{"reelkite-test-key-", ".pem", service.certificates().ServerKeyPem};
  std::printf("cert %s\nkey %s\nca %s\n", cert.path().c_str(), key.path().c_str(), service.hosts().CaFile.c_str());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&ending, &signal);
  return 0;  // the service stops and its CA file goes
}
