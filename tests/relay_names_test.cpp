#include "relay/relay.h"

#include <gtest/gtest.h>

namespace reelkite {
namespace {

const std::vector<std::string> suffixes = serviceHosts{}.RelaySuffixes;

TEST(RelayNames, CleanAndEncode) {
  struct Case {
    std::string received, cleaned, encoded;
  };
  const Case cases[] = {
      {"a b&c (1).mp4", "a b&c (1).mp4", "a%20b&c%20%281%29.mp4"},
      {"视频.mp4", "视频.mp4", "%E8%A7%86%E9%A2%91.mp4"},
      {"x;y,z!.mp4", "x;y,z!.mp4", "x%3By%2Cz%21.mp4"},
      {"a/b\\c", "a_b_c", "a_b_c"},
      {"???", "_", "_"},
      {"   ", "video.mp4", "video.mp4"},
      {"", "video.mp4", "video.mp4"},
      {"\xE3\x80\x80名\xC2\xA0", "名", "%E5%90%8D"},  // ideographic and no-break space trimmed
      {"a\r\nb", "a_b", "a_b"},
      {"a: *?\"<>|b", "a_ _b", "a_%20_b"},
      {"~$&+=@'-._", "~$&+=@'-._", "~$&+=@%27-._"},
      {"%41\x01", "%41\x01", "%2541%01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.received);
    EXPECT_EQ(c.cleaned, cleanName(c.received));
    EXPECT_EQ(c.encoded, encodeName(cleanName(c.received)));
  }
}

// Names are built by appending only: GCC 12 at -O3 takes a string put in
// front of another ("x" + s) for a copy that may overlap, a false -Wrestrict.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(RelayNames, ALongNameIsCutAtACharacterBeforeItsEnding) {
  const std::string cjk = "视";  // three bytes
  // The longest title the page keeps (100 UTF-16 units), a label and a part suffix.
  const std::string pageMaximum = repeat(cjk, 100) + "_高清1080P60_part12.mp4";
  struct Case {
    std::string name, cleaned;
  };
  const Case cases[] = {
      {pageMaximum, pageMaximum},
      {repeat("a", 1000), repeat("a", 1000)},
      {repeat("a", nameLimit), repeat("a", nameLimit)},
      {repeat("a", nameLimit + 1), repeat("a", nameLimit)},
      {repeat(cjk, 8000) + ".mp4", repeat(cjk, (nameLimit - 4) / 3) + ".mp4"},
      {repeat(cjk, 8000) + ".MP4", repeat(cjk, (nameLimit - 4) / 3) + ".MP4"},
      {std::string{"x"}.append(repeat(cjk, 8000)), std::string{"x"}.append(repeat(cjk, (nameLimit - 1) / 3))},
      // a blank, or an ideographic space, just before the cut
      {repeat("a", nameLimit - 1) + " b", repeat("a", nameLimit - 1)},
      {repeat("a", nameLimit - 7) + "\xE3\x80\x80" + repeat("b", 100) + ".mp4", repeat("a", nameLimit - 7) + ".mp4"},
      // bytes that are not UTF-8: the cut steps back no further than a character
      {std::string{"x"}.append(repeat("\x80", 5000)), std::string{"x"}.append(repeat("\x80", nameLimit - 4))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 40) + "... (" + std::to_string(c.name.size()) + " bytes)");
    const std::string cleaned = cleanName(c.name);
    EXPECT_EQ(c.cleaned, cleaned);
    EXPECT_LE(cleaned.size(), nameLimit);
  }
}

TEST(RelayAddress, OnlyHttpsOnTheServiceDomains) {
  struct Case {
    std::string address;
    std::optional<std::string> host;  // the host connected to; empty when refused
  };
  const Case cases[] = {
      {"https://upos-sz.bilivideo.com/a.mp4?e=1&f=2", "upos-sz.bilivideo.com"},
      {"HTTPS://UPOS.BILIVIDEO.COM/a", "UPOS.BILIVIDEO.COM"},
      {"https://i0.hdslb.com/x.jpg", "i0.hdslb.com"},
      {"https://cn.bilibili.com:8443/v", "cn.bilibili.com"},
      {"https://a.bilivideo.com/p#frag", "a.bilivideo.com"},
      {"http://upos.bilivideo.com/a", {}},
      {"", {}},
      {" https://upos.bilivideo.com/a", {}},  // leading blank: no scheme
      {"https:upos.bilivideo.com/a", {}},
      {"//upos.bilivideo.com/a", {}},
      {"https://bilibili.com/a", {}},  // the bare domain
      {"https://evilbilibili.com/a", {}},
      {"https://upos.bilivideo.com.evil.com/a", {}},
      {"https://upos.bilivideo.com@evil.com/a", {}},  // userinfo with an allowed suffix
      {"https://x@upos.bilivideo.com@evil.com/a", {}},
      {"https://upos.bilivideo.com./a", {}},  // trailing dot
      {"https://[::1]/a", {}},
      {"https://127.0.0.1/a", {}},
      {"https://upos.bilivideo.com\t/a", {}},
      {"https://upos.bili\nvideo.com/a", {}},
      {"https://upos.bilivideo.com/%zz", {}},  // bad escape
      {"https://upos.bilivideo.com:99999/a", {}},
      {"https://upos.bilivideo.com:x/a", {}},
      {"ftp://upos.bilivideo.com/a", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const curlUrl url = allowedAddress(c.address, suffixes);
    ASSERT_EQ(c.host.has_value(), url != nullptr);
    if (url) {
      EXPECT_EQ(*c.host, urlPart(url.get(), CURLUPART_HOST));
      EXPECT_EQ("https", urlPart(url.get(), CURLUPART_SCHEME));
      EXPECT_FALSE(urlPart(url.get(), CURLUPART_FRAGMENT));
    }
  }
}

TEST(RelayAddress, HostAllowedComparesLowerCaseSuffixes) {
  EXPECT_TRUE(hostAllowed("A.BiliVideo.COM", suffixes));
  EXPECT_TRUE(hostAllowed("x.y.hdslb.com", suffixes));
  EXPECT_FALSE(hostAllowed(".bilivideo.co", suffixes));
  EXPECT_FALSE(hostAllowed("", suffixes));
  EXPECT_FALSE(hostAllowed("bilivideo.com", suffixes));
}

}  // namespace
}  // namespace reelkite
