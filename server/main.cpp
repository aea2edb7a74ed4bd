// reelkite: serves its page on the loopback address and relays downloads.

#include <curl/curl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "server/app.h"
#include "server/browser.h"
#include "server/console.h"

int main(int argc, char** argv) {
  using namespace reelkite;
  ignoreBrokenPipe();  // a closed console must not end the program, nor change its exit status
  const std::vector<std::string> args = processArguments(argc, argv);
  const optionsOutcome outcome = parseOptions(args);
  if (!outcome.Stderr.empty()) consoleText(stderr, outcome.Stderr);
  if (!outcome.Parsed) return outcome.ExitStatus;

  // Before any thread starts.
  curl_global_init(CURL_GLOBAL_DEFAULT);

  runSettings settings;
  settings.OpenBrowser = openBrowser;
  endProcess(run(*outcome.Parsed, settings));
}
