/*
 * Checks JSON in both directions: jsonText and toJson must give exact text, while decodeInto fills
 * records from parsed JSON, lenient about unknown keys and nulls but strict about types. The last
 * test covers the rewriting of http addresses.
 */
#include "http/json.h"
#include "resolve/formats.h"

#include <gtest/gtest.h>

#include "tests/support/table.h"

namespace reelkite {
namespace {

TEST(JsonText, EscapesAsTheBrowserExpects) {
  const testing::mapping<std::string> cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"\"\\", R"("\"\\")"},
      {"\b\f\n\r\t\x01\x1f", R"("\b\f\n\r\t\u0001\u001f")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"a\xFF"
       "b\xE8\xA7",
       R"("a\ufffdb\ufffd\ufffd")"},         // each invalid byte
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD stays as it is
      {"中文 \x7F", "\"中文 \x7F\""},
      {std::string("a\0b", 3), R"("a\u0000b")"},
  };
  testing::expectEach(cases, [](const std::string& in) { return jsonText(in); });
}

// Compared as whole text because order counts: an object with sorted keys would put "cover" before
// "title".
TEST(JsonText, ResultKeepsMemberOrder) {
  result r{"t<", "o", "https://c", 5, {{80, "高清", {{"https://u&1", 7}}}}};
  EXPECT_EQ(R"({"title":"t\u003c","owner":"o","cover":"https://c","duration":5,)"
            R"("formats":[{"quality":80,"label":"高清","parts":[{"url":"https://u\u00261","size":7}]}]})",
            jsonText(toJson(r)));
}

TEST(RecordDecoding, IgnoresUnknownKeysAndRejectsWrongTypes) {
  playData play;
  decodeInto(nlohmann::json::parse(R"({"quality":64,"x":{"y":[1]},"accept_quality":[64,16],
      "accept_description":["高清",null],"durl":[{"url":"https://a","size":3,"order":1},null],
      "support_formats":null})"),
             play);
  EXPECT_EQ(64, play.Quality);
  EXPECT_EQ((std::vector<std::int64_t>{64, 16}), play.AcceptQ);
  // A null element keeps its place as an empty string instead of shortening the list.
  EXPECT_EQ((std::vector<std::string>{"高清", ""}), play.AcceptDesc);
  ASSERT_EQ(2u, play.Durl.size());
  EXPECT_EQ("https://a", play.Durl[0].URL);
  EXPECT_EQ(3, play.Durl[0].Size);
  EXPECT_EQ("", play.Durl[1].URL);

  // Numbers must be integers that fit: 1e2 is whole but parses as floating point, and
  // 9223372036854775808 is one more than a signed 64-bit integer holds.
  const char* wrong[] = {
      R"({"quality":"64"})",
      R"({"quality":1.5})",
      R"({"quality":1e2})",
      R"({"quality":true})",
      R"({"quality":9223372036854775808})",
      R"({"accept_quality":{}})",
      R"({"accept_description":[1]})",
      R"({"durl":[{"size":"1"}]})",
      R"({"durl":["x"]})",
      R"([])",
  };
  for (const char* text : wrong) {
    SCOPED_TRACE(text);
    playData p;
    EXPECT_THROW(decodeInto(nlohmann::json::parse(text), p), std::exception);
  }

  viewData view;
  // Set beforehand, so that a null which leaves the member alone can be told from one that clears
  // it.
  view.Title = "kept";
  decodeInto(nlohmann::json::parse(R"({"title":null,"owner":{"name":"n","mid":1},"pages":[{"cid":9}]})"), view);
  EXPECT_EQ("kept", view.Title);
  EXPECT_EQ("n", view.Owner.Name);
  ASSERT_EQ(1u, view.Pages.size());
  EXPECT_EQ(9, view.Pages[0].Cid);
  EXPECT_THROW(decodeInto(nlohmann::json::parse(R"({"owner":"n"})"), view), std::exception);
}

TEST(PreferHttps, ChangesTheFirstOccurrenceOnly) {
  EXPECT_EQ("https://a/http://b", preferHttps("http://a/http://b"));
  EXPECT_EQ("https://a/?u=https://b", preferHttps("https://a/?u=http://b"));
  EXPECT_EQ("ftp://a", preferHttps("ftp://a"));
}

}  // namespace
}  // namespace reelkite
