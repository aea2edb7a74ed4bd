// reelkite: serves its page on the loopback address and relays downloads.

#include <cstdio>
#include <string>
#include <vector>

#include "server/app.h"
#include "server/browser.h"
#include "server/console.h"
#include "server/process.h"

int main(int argc, char** argv) {
  using namespace reelkite;
  setUpProcess();
  const std::vector<std::string> args = processArguments(argc, argv);
  const optionsOutcome outcome = parseOptions(args);
  if (!outcome.Stderr.empty()) consoleText(stderr, outcome.Stderr);
  // Both help and a bad option leave Parsed empty, so this return must stay ahead of the
  // dereference below. The text for the user has already been printed by then.
  if (!outcome.Parsed) return outcome.ExitStatus;

  runSettings settings;
  settings.OpenBrowser = openBrowser;
  run(*outcome.Parsed, settings);
}
