#pragma once
// A request as the server read it, and what handlers read from its target
// and Host header.

#include <boost/beast/http.hpp>

#include <string>
#include <string_view>

namespace reelkite {

namespace http = boost::beast::http;
using request = http::request<http::string_body>;

/// The host:port a request is addressed to: the absolute target's
/// authority, else the Host header, as it stands.
std::string requestHostPort(const request& req);
/// The host of a host:port text, brackets removed; the whole text when it is no host:port.
std::string_view hostOfHostPort(std::string_view hostport);
/// The decoded path of the request target (absolute targets included).
std::string requestPath(const request& req);
/// The raw query of the request target, without "?".
std::string_view requestQuery(const request& req);

}  // namespace reelkite
