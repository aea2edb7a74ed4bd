#include "server/text.h"

#include <gtest/gtest.h>

namespace reelkite {
namespace {

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"  abc\t\n", "abc"},
      {"\xE3\x80\x80"
       "BV1\xC2\xA0",
       "BV1"},                         // ideographic space, no-break space
      {"\xE2\x80\xA8x\xC2\x85", "x"},  // line separator, next line
      {"\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x"},                       // zero-width space is no white space
      {"\xFF \xFF", "\xFF \xFF"},  // invalid bytes stay
      {" \xE3\x80", "\xE3\x80"},   // a cut character is not white space
      {"", ""},
      {" \r\n ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.want, trimSpace(c.in));
  }
}

}  // namespace
}  // namespace reelkite
