#include "http/text.h"

#include <gtest/gtest.h>

#include "tests/support/table.h"

namespace reelkite {
namespace {

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  const testing::mapping<std::string_view> cases[] = {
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
  testing::expectEach(cases, trimSpace);
}

}  // namespace
}  // namespace reelkite
