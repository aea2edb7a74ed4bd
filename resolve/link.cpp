/*
 * Picks a video id and a page number out of free text by scanning for patterns, so words around a
 * link do no harm to the id. parseInput drives it: a short link is first swapped for the address
 * it redirects to, and the id finders and pageNumber then all read that one text. The finders
 * return views into their argument, which must therefore outlive the result.
 */
#include "resolve/link.h"

#include "http/text.h"

namespace reelkite {

namespace {

bool isWord(char c) { return isAsciiAlnum(c) || c == '_'; }

// How many characters from `from` on pass the test, counting no further than max.
std::size_t countWhile(std::string_view text, std::size_t from, bool (*accept)(char),
                       std::size_t max = std::string_view::npos) {
  // A start at or past the end gives 0, so callers may pass one unchecked.
  std::size_t n = 0;
  while (n < max && from + n < text.size() && accept(text[from + n])) ++n;
  return n;
}

// Text before the first '/' with query and fragment set aside holds a ':'
// and no scheme stands in front: such a text is not read as an address.
bool readsAsAddress(std::string_view text) {
  if (hasAsciiControl(text)) return false;
  text = text.substr(0, text.find('#'));
  text = text.substr(0, text.find('?'));
  std::size_t i = 0;
  while (i < text.size() &&
         ((text[i] >= 'a' && text[i] <= 'z') || (text[i] >= 'A' && text[i] <= 'Z') ||
          (i > 0 && (isAsciiDigit(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.')))) {
    ++i;
  }
  if (i > 0 && i < text.size() && text[i] == ':') return true;  // a scheme
  const std::string_view firstSegment = text.substr(0, text.find('/'));
  return firstSegment.find(':') == std::string_view::npos;
}

}  // namespace

std::optional<std::string_view> findBvid(std::string_view text) {
  for (std::size_t at = text.find("BV"); at != std::string_view::npos; at = text.find("BV", at + 1)) {
    // The cap of 10 lets a longer run match too; only its first ten characters are taken.
    if (countWhile(text, at + 2, isAsciiAlnum, 10) == 10) return text.substr(at, 12);
  }
  return std::nullopt;
}

std::optional<std::string_view> findAid(std::string_view text) {
  for (std::size_t at = 0; at + 2 < text.size(); ++at) {
    if (asciiLower(text[at]) != 'a' || asciiLower(text[at + 1]) != 'v') continue;
    // Skips the "av" in "wav12", while "/av170001" gives "170001".
    if (at > 0 && isWord(text[at - 1])) continue;
    const std::size_t digits = countWhile(text, at + 2, isAsciiDigit);
    if (digits > 0) return text.substr(at + 2, digits);
  }
  return std::nullopt;
}

std::optional<std::string_view> findShortLink(std::string_view text, std::string_view host) {
  for (std::size_t at = text.find("http"); at != std::string_view::npos; at = text.find("http", at + 1)) {
    std::size_t i = at + 4;
    if (i < text.size() && text[i] == 's') ++i;
    const std::string_view rest = text.substr(i);
    // The size test must precede the index into rest. Requiring '/' right after the host rejects
    // longer host names that merely begin with it.
    if (!rest.starts_with("://") || !rest.substr(3).starts_with(host) || rest.size() <= 3 + host.size() ||
        rest[3 + host.size()] != '/') {
      continue;
    }
    const std::size_t pathStart = i + 3 + host.size() + 1;
    const std::size_t word = countWhile(text, pathStart, isWord);
    if (word > 0) return text.substr(at, pathStart + word - at);
  }
  return std::nullopt;
}

std::int64_t pageNumber(std::string_view text) {
  if (!readsAsAddress(text)) return 1;
  // Cut first, so that "?p=2#top" yields "2" and a '?' inside the fragment starts no query.
  text = text.substr(0, text.find('#'));
  const std::size_t question = text.find('?');
  if (question == std::string_view::npos) return 1;
  const auto value = findQueryValue(text.substr(question + 1), "p");
  if (!value) return 1;
  const auto number = parseInt64(*value);
  return number && *number >= 1 ? *number : 1;
}

linkTarget parseInput(const apiClient& client, std::string_view pasted) {
  std::string text{trimSpace(pasted)};
  if (const auto shortLink = findShortLink(text, client.hosts().ShortLinkHost)) {
    try {
      // Only the Location header matters, hence a body limit of 0.
      const auto answer = client.get(std::string{*shortLink}, browserHeaders({}), 0);
      if (!answer.Location.empty()) text = answer.Location;
    } catch (const std::runtime_error&) {
      // An unreachable short link leaves the pasted text to be read as it is.
    }
  }
  linkTarget target;
  if (const auto bvid = findBvid(text)) {
    target.Query["bvid"] = {std::string{*bvid}};
  } else if (const auto aid = findAid(text)) {
    target.Query["aid"] = {std::string{*aid}};
  } else {
    throw userError("没有识别到 B 站视频链接（需要包含 BV 号）");
  }
  // After a redirect this reads the new address, so a "p" on the pasted short link no longer
  // counts.
  target.Page = pageNumber(text);
  return target;
}

}  // namespace reelkite
