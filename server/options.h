#pragma once
// The command line: one boolean option, parsed with the usual single-dash
// flag rules, messages and exit statuses.

#include <optional>
#include <string>
#include <vector>

namespace reelkite {

struct options {
  bool NoBrowser = false;
};

struct optionsOutcome {
  std::optional<options> Parsed;  // empty when the process must end
  int ExitStatus = 0;             // 0 after help, 2 after a bad option
  std::string Stderr;             // what to print on standard error
};

/// Parses args, the first being the program's name as invoked.
optionsOutcome parseOptions(const std::vector<std::string>& args);

/// Double-quoted with backslash escapes, as the messages quote values.
std::string quoteValue(const std::string& value);

}  // namespace reelkite
