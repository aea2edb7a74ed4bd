#pragma once
// The fake service's usual answers, built on recorded replies: a video of
// three pages, its play addresses at two qualities, a short link, a video
// whose texts hold markup, and video files on the video servers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/fake/fake_service.h"

namespace reelkite::fake {

inline constexpr std::string_view fixtureBvid = "BV1Qx4y1c7Kp";
inline constexpr std::string_view fixtureAid = "170001";
inline constexpr std::string_view fixtureShortLinkTarget =
    "https://www.bilibili.com/video/BV1Qx4y1c7Kp?p=2&share_medium=android&share_source=copy_link&bbid=XY0123"
    "&ts=1733961600000";
/// A one-page video whose title, owner and quality label hold HTML markup
/// and whose only part address holds quotes, for tests of the page's escaping.
inline constexpr std::string_view fixtureMarkupBvid = "BV1Markup000";
/// Every video file the fake serves has this many bytes.
inline constexpr std::uint64_t fixtureVideoSize = 3 * 1024 * 1024 + 12345;
/// slow.bilivideo.com sends its file in pieces of this many bytes, each
/// after this pause: the fake's own clock, which a test can read off the
/// bytes it has received.
inline constexpr std::size_t fixtureSlowPiece = 16 * 1024;
inline constexpr std::chrono::milliseconds fixtureSlowPause{50};

/// A recorded reply by file name ("view-3-pages.json", ...).
std::string fixture(const std::string& name);

/// The usual answer to a request: the view and play-URL APIs for the
/// fixture video and the markup video (other videos get the not-found
/// envelope), a redirect for every short link, a generated file of
/// fixtureVideoSize bytes on every video-server host (slow.bilivideo.com
/// sends it over several seconds), 404 elsewhere.
fakeReply fixtureReply(const seenRequest& req);

/// The usual video file, its first `firstBytes` at once and the rest only
/// after ten minutes: a download that stays in the middle of its body until
/// the browser goes away.
fakeReply heldVideo(std::size_t firstBytes);

}  // namespace reelkite::fake
