#include "resolve/link.h"

#include <gtest/gtest.h>

namespace reelkite {
namespace {

TEST(Link, FindsBvidAidAndShortLinks) {
  struct Case {
    std::string text;
    std::optional<std::string_view> bvid, aid, shortLink;
  };
  const Case cases[] = {
      {"BV1Qx4y1c7Kp", "BV1Qx4y1c7Kp", {}, {}},
      {"xxBV1Qx4y1c7Kpzz", "BV1Qx4y1c7Kp", {}, {}},  // inside a longer word, first twelve
      {"bv1Qx4y1c7Kp", {}, {}, {}},                  // small letters are no id
      {"BV1Qx4y1c7K", {}, {}, {}},                   // nine only
      {"BVBV1Qx4y1c7Kp", "BVBV1Qx4y1c7", {}, {}},    // leftmost match
      {"av170001", {}, "170001", {}},
      {"AV170001 av2", {}, "170001", {}},
      {"aV12", {}, "12", {}},
      {"xav12 av34", {}, "34", {}},  // a word character before prevents the match
      {"_av12", {}, {}, {}},
      {"视频av12", {}, "12", {}},  // a Chinese character does not
      {"av", {}, {}, {}},
      {"ava1", {}, {}, {}},
      {"看 https://b23.tv/AbC_12?x=1", {}, {}, "https://b23.tv/AbC_12"},
      {"http://b23.tv/x", {}, {}, "http://b23.tv/x"},
      {"HTTPS://b23.tv/x https://b23.tv/", {}, {}, {}},
      {"https://b23Xtv/x", {}, {}, {}},
      {"httphttps://b23.tv/a1", {}, {}, "https://b23.tv/a1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.bvid, findBvid(c.text));
    EXPECT_EQ(c.aid, findAid(c.text));
    EXPECT_EQ(c.shortLink, findShortLink(c.text, "b23.tv"));
  }
}

TEST(Link, PageNumberFromTheAddress) {
  struct Case {
    std::string text;
    std::int64_t page;
  };
  const Case cases[] = {
      {"https://www.bilibili.com/video/BV1Qx4y1c7Kp?p=3", 3},
      {"https://www.bilibili.com/video/BV1Qx4y1c7Kp?p=0", 1},
      {"https://www.bilibili.com/video/BV1Qx4y1c7Kp?p=-2", 1},
      {"https://www.bilibili.com/video/BV1Qx4y1c7Kp?p=abc", 1},
      {"https://www.bilibili.com/video/BV1Qx4y1c7Kp", 1},
      {"https://www.bilibili.com/video/BV1Qx4y1c7Kp?p=%2B2", 2},
      {"https://www.bilibili.com/video/BV1Qx4y1c7Kp?p=+2", 1},  // a bare plus is a blank
      {"https://www.bilibili.com/video/BV1Qx4y1c7Kp?p=99999999999999999999", 1},
      {"https://www.bilibili.com/video/BV1Qx4y1c7Kp?p=9223372036854775807", 9223372036854775807},
      {"https://www.bilibili.com/video/BV1Qx4y1c7Kp?x=1&p=2&p=5", 2},
      {"https://www.bilibili.com/video/BV1Qx4y1c7Kp?p=2;x&p=4", 4},  // a pair with ";" is skipped
      {"https://www.bilibili.com/video/BV1Qx4y1c7Kp?p=%zz&p=4", 4},  // so is a bad escape
      {"https://www.bilibili.com/video/BV1Qx4y1c7Kp#x?p=2", 1},      // in the fragment
      {"标题 https://www.bilibili.com/video/BV1Qx4y1c7Kp?p=2", 1},   // words in front: no address
      {"https://www.bilibili.com/video/BV1Qx4y1c7Kp?p=2\n", 1},      // control character
      {"https://www.bilibili.com/video/BV1Qx4y1c7Kp?p=2\t", 1},
      {"标题 BV1Qx4y1c7Kp?p=2", 2},
      {"BV1Qx4y1c7Kp?p=2 ", 1},  // "2 " is no number
      {":BV1Qx4y1c7Kp?p=2", 1},
      {"av1:x?p=2", 2},  // "av1:" reads as a scheme
      {"1a:x?p=2", 1},
      {"", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.page, pageNumber(c.text));
  }
}

TEST(Link, MegabyteTextsOfBacktrackingShapesAreReadRight) {
  // Shapes that make a backtracking matcher recurse deeply (and crash) or go
  // quadratic (and never end): these are read in one pass and give the
  // right answer.
  const std::string shapes[] = {std::string(1 << 20, 'B'),
                                [] {
                                  std::string s;
                                  while (s.size() < (1 << 20)) s += "BV123456789-";
                                  return s;
                                }(),
                                std::string(1 << 20, '9'),
                                [] {
                                  std::string s;
                                  while (s.size() < (1 << 20)) s += "https://b23.tv";
                                  return s;
                                }()};
  for (const std::string& text : shapes) {
    EXPECT_FALSE(findBvid(text));
    EXPECT_FALSE(findShortLink(text, "b23.tv"));
    EXPECT_EQ(1, pageNumber(text));
  }
  EXPECT_EQ(std::string(1 << 20, '7'), findAid("av" + std::string(1 << 20, '7')));
}

}  // namespace
}  // namespace reelkite
