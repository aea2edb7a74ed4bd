// The program's server against the fake service, for tests from outside the
// process (browser tests, exit tests). Never shipped.
//
//   reelkite_testserver [--idle-period-ms N] [--idle-limit-ms N] [--requests-log FILE]
//                       [--service TLS-PORT PLAIN-PORT CA-FILE] [program options]
//
// With --service it talks to a fake running elsewhere (a benchmark's, say)
// instead of starting one of its own. Its own fake answers as usual, and
// held.bilivideo.com sends its first 64 KiB and the rest only after ten
// minutes, so that a download stays running; with --requests-log, the fake
// appends "HOST PATH" of each request it sees to FILE before answering it.

#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/app.h"
#include "server/process.h"
#include "tests/fake/fake_service.h"
#include "tests/fake/fixtures.h"

int main(int argc, char** argv) {
  using namespace reelkite;
  setUpProcess();
  runSettings settings;
  settings.Ports = {0};
  std::vector<std::string> args = {argv[0]};
  std::optional<serviceHosts> external;
  std::string requestsLog;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--idle-period-ms" && i + 1 < argc) {
      settings.Idle.Period = std::chrono::milliseconds(std::stoll(argv[++i]));
    } else if (arg == "--idle-limit-ms" && i + 1 < argc) {
      settings.Idle.Limit = std::chrono::milliseconds(std::stoll(argv[++i]));
    } else if (arg == "--requests-log" && i + 1 < argc) {
      requestsLog = argv[++i];
    } else if (arg == "--service" && i + 3 < argc) {
      external.emplace();
      external->ConnectTo = {std::string{"b23.tv:80:127.0.0.1:"} + argv[i + 2],
                             std::string{"::127.0.0.1:"} + argv[i + 1]};
      external->CaFile = argv[i + 3];
      i += 3;
    } else {
      args.push_back(arg);
    }
  }
  const optionsOutcome outcome = parseOptions(args);
  std::fputs(outcome.Stderr.c_str(), stderr);
  if (!outcome.Parsed) return outcome.ExitStatus;

  if (external) {
    settings.Hosts = *external;
  } else {
    static fake::fakeService service;  // lives until the process ends
    service.respond([requestsLog](const fake::seenRequest& req) {
      if (!requestsLog.empty()) {
        // The fake answers on a thread per connection.
        static std::mutex writing;
        const std::lock_guard lock{writing};
        std::ofstream(requestsLog, std::ios::app) << req.Host << ' ' << req.Path << '\n';
      }
      if (req.Host == "held.bilivideo.com") return fake::heldVideo(64 * 1024);
      return fake::fixtureReply(req);
    });
    settings.Hosts = service.hosts();
  }
  run(*outcome.Parsed, settings);
}
