// The fake service on the real service's ports, for running a program
// unchanged against it: tests/wine/service.sh runs it in a private network
// namespace whose /etc/hosts points the service's names at 127.0.0.1.
// Never shipped.
//
//   reelkite_fakeservice [TLS-PORT PLAIN-PORT]     default: 443 80
//
// Prints "ca <file>" (the CA that signed its certificate) once it listens,
// then serves until SIGINT or SIGTERM. Besides the usual fixtures it answers:
// - gzip.bilivideo.com: a gzip-coded body, generatedBytes(0, gzipBodySize);
// - held.bilivideo.com: the usual video file, its first 64 KiB at once and
//   the rest only after ten minutes, so a download stays running;
// - the view API for BV1Status412: 412 with the recorded HTML error page.

#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "server/text.h"
#include "tests/fake/fake_service.h"
#include "tests/fake/fixtures.h"

namespace {

using namespace reelkite;
using fake::fakeReply;
using fake::seenRequest;

constexpr std::uint64_t gzipBodySize = 300'000;

fakeReply answer(const seenRequest& req) {
  if (req.Host == "gzip.bilivideo.com") {
    fakeReply r;
    r.Headers = {{"Content-Type", "video/mp4"}};
    r.Body = fake::generatedBytes(0, gzipBodySize);
    r.Gzip = true;
    return r;
  }
  if (req.Host == "held.bilivideo.com") return fake::heldVideo(64 * 1024);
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
  std::printf("ca %s\n", service.hosts().CaFile.c_str());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&ending, &signal);
  return 0;  // the service stops and its CA file goes
}
