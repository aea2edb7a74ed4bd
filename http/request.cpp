/*
 * Takes apart the target and Host header of a request. The path and query readers both go through
 * pathAndQuery, which reduces an absolute target to the part after its authority, so the two forms
 * are treated alike afterwards. The string_view results point into the text they were given and
 * must not outlive it.
 */
#include "http/request.h"

#include <optional>

#include "http/text.h"

namespace reelkite {

namespace {

// The target of an absolute-form request line ("http://host/path"), split.
struct absoluteTarget {
  std::string_view Host;
  std::string_view PathAndQuery;
};

std::optional<absoluteTarget> splitAbsolute(std::string_view target) {
  if (target.empty() || target[0] == '/') return std::nullopt;
  const std::size_t colon = target.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (const char c : target.substr(0, colon)) {
    const bool ok = isAsciiAlnum(c) || c == '+' || c == '-' || c == '.';
    if (!ok) return std::nullopt;
  }
  std::string_view rest = target.substr(colon + 3);
  const std::size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  absoluteTarget out;
  out.Host = authority;
  out.PathAndQuery = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  return out;
}

std::string_view pathAndQuery(const request& req) {
  const std::string_view target = req.target();
  if (const auto absolute = splitAbsolute(target)) return absolute->PathAndQuery;
  return target;
}

}  // namespace

// "localhost:80" gives "localhost" and "[::1]:80" gives "::1". Without a port the text comes back
// whole, so "[::1]" keeps its brackets and a bare "::1" is not cut at its last colon. The port
// itself is not checked for digits.
std::string_view hostOfHostPort(std::string_view hostport) {
  const std::size_t lastColon = hostport.rfind(':');
  if (lastColon == std::string_view::npos) return hostport;
  std::string_view host;
  if (!hostport.empty() && hostport[0] == '[') {
    const std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return hostport;
    if (close + 1 == hostport.size() || close + 1 != lastColon) return hostport;  // no port, or junk
    host = hostport.substr(1, close - 1);
    if (host.find_first_of("[]") != std::string_view::npos) return hostport;
  } else {
    host = hostport.substr(0, lastColon);
    if (host.find(':') != std::string_view::npos) return hostport;  // too many colons
  }
  if (hostport.substr(lastColon).find_first_of("[]") != std::string_view::npos) return hostport;
  if (hostport[0] != '[' && host.find_first_of("[]") != std::string_view::npos) return hostport;
  return host;
}

std::string requestHostPort(const request& req) {
  if (const auto absolute = splitAbsolute(req.target()); absolute && !absolute->Host.empty()) {
    return std::string{absolute->Host};
  }
  return std::string{req[http::field::host]};
}

std::string requestPath(const request& req) {
  std::string_view raw = pathAndQuery(req);
  // The query is cut off before decoding, so an escaped question mark stays in the path:
  // "/a%3Fb?c" becomes "/a?b".
  raw = raw.substr(0, raw.find('?'));
  if (raw.empty()) return "/";
  // An undecodable path is matched as it stands; it names no route.
  return percentDecode(raw, false).value_or(std::string{raw});
}

std::string_view requestQuery(const request& req) {
  const std::string_view raw = pathAndQuery(req);
  const std::size_t question = raw.find('?');
  return question == std::string_view::npos ? std::string_view{} : raw.substr(question + 1);
}

}  // namespace reelkite
