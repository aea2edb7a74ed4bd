#pragma once
// The relay's TLS settings where libcurl runs on OpenSSL: certificates of
// the trusted CAs parsed once per process instead of once per transfer, and
// several TLS records read per system call. Elsewhere (Schannel) libcurl
// keeps its own settings and these are no-ops.

#include <curl/curl.h>

#include <string>

namespace reelkite {

/// Sets up h to trust caFile (libcurl's default bundle when empty) through
/// certificates parsed once, and to read ahead: whoever drives h must then
/// take what tlsPending reports, which libcurl's own wait would not notice.
/// Returns false, changing nothing, where libcurl does not run on OpenSSL or
/// the file cannot be read.
bool tuneTls(CURL* h, const std::string& caFile);

/// Whether OpenSSL holds received bytes of h's connection that libcurl has
/// not taken yet; with read-ahead the socket may be empty while it does.
bool tlsPending(CURL* h);

}  // namespace reelkite
