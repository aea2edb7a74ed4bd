// The command line: any argument list (the input split at NUL bytes, the
// first being the program's name) ends in options or in a message and a
// status, and the quoted values in messages are printable UTF-8.

#include <algorithm>

#include "fuzz/support.h"
#include "server/options.h"

namespace {

void checkQuoted(const std::string& value) {
  const std::string quoted = reelkite::quoteValue(value);
  FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  FUZZ_CHECK(fuzz::validUtf8(quoted));
  FUZZ_CHECK(std::none_of(quoted.begin(), quoted.end(),
                          [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = fuzz::asText(data, size);
  std::vector<std::string> args;
  while (!rest.empty()) {
    const auto [arg, after] = fuzz::splitAt(rest, '\0');
    args.emplace_back(arg);
    rest = after;
  }

  const reelkite::optionsOutcome outcome = reelkite::parseOptions(args);
  if (outcome.Parsed) {
    FUZZ_CHECK(outcome.ExitStatus == 0 && outcome.Stderr.empty());
  } else {
    FUZZ_CHECK(outcome.ExitStatus == 0 || outcome.ExitStatus == 2);
    FUZZ_CHECK(outcome.Stderr.find("Usage of ") != std::string::npos);
    if (outcome.ExitStatus == 0) FUZZ_CHECK(outcome.Stderr.starts_with("Usage of "));
  }
  for (const std::string& arg : args) checkQuoted(arg);
  return 0;
}
