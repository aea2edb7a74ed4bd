/*
 * Runs parseOptions over a table of command lines and checks the outcome: the parsed option, the
 * exit status and the text meant for stderr. A row gives only the arguments after the program
 * name; the loop puts the name in front, parses, and compares. A row with no noBrowser value is a
 * command line that ends the process, with status 0 for help and 2 for a bad flag.
 */
#include "server/options.h"

#include <gtest/gtest.h>

namespace reelkite {
namespace {

// The program name here must equal the first argument the loop passes, since the error text is
// compared whole.
const std::string usage = "Usage of ./reelkite:\n  -no-browser\n    \t不自动打开浏览器\n";

TEST(Options, FollowTheFlagRules) {
  struct Case {
    std::vector<std::string> args;
    std::optional<bool> noBrowser;  // empty when the process must end
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{}, false, 0, ""},
      {{"-no-browser"}, true, 0, ""},
      {{"--no-browser"}, true, 0, ""},
      {{"-no-browser=false"}, false, 0, ""},
      {{"-no-browser=T"}, true, 0, ""},
      {{"-no-browser=0", "-no-browser"}, true, 0, ""},
      {{"-no-browser", "false"}, true, 0, ""},   // a separate value is never taken
      {{"extra", "-no-browser"}, false, 0, ""},  // parsing stops at the first non-option
      {{"-", "-no-browser"}, false, 0, ""},
      {{"--", "-no-browser"}, false, 0, ""},
      {{"-no-browser", "--", "-x"}, true, 0, ""},
      {{"-h"}, std::nullopt, 0, usage},
      {{"--help=whatever"}, std::nullopt, 0, usage},
      {{"-x"}, std::nullopt, 2, "flag provided but not defined: -x\n" + usage},
      {{"-x=1"}, std::nullopt, 2, "flag provided but not defined: -x\n" + usage},
      {{"-No-Browser"}, std::nullopt, 2, "flag provided but not defined: -No-Browser\n" + usage},
      {{"---no-browser"}, std::nullopt, 2, "bad flag syntax: ---no-browser\n" + usage},
      {{"-=x"}, std::nullopt, 2, "bad flag syntax: -=x\n" + usage},
      {{"-no-browser=yes"}, std::nullopt, 2, "invalid boolean value \"yes\" for -no-browser: parse error\n" + usage},
      {{"-no-browser="}, std::nullopt, 2, "invalid boolean value \"\" for -no-browser: parse error\n" + usage},
      {{"-no-browser=a\"b\\\n\x01\xff\xE4\xB8\xAD"},
       std::nullopt,
       2,
       "invalid boolean value \"a\\\"b\\\\\\n\\x01\\xff中\" for -no-browser: parse error\n" + usage},
      {{"-x", "-h"}, std::nullopt, 2, "flag provided but not defined: -x\n" + usage},  // first error wins
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"./reelkite"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(testing::PrintToString(c.args));
    const optionsOutcome got = parseOptions(args);
    EXPECT_EQ(c.err, got.Stderr);
    // An ASSERT, because the lines below dereference both optionals and a mismatch has to end the
    // test first. The status is compared only where nothing was parsed.
    ASSERT_EQ(c.noBrowser.has_value(), got.Parsed.has_value());
    if (got.Parsed)
      EXPECT_EQ(*c.noBrowser, got.Parsed->NoBrowser);
    else
      EXPECT_EQ(c.status, got.ExitStatus);
  }
}

}  // namespace
}  // namespace reelkite
