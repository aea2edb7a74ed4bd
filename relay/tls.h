#pragma once
// The relay's TLS settings where libcurl runs on OpenSSL: certificates of
// the trusted CAs parsed once per process instead of once per transfer.
// Elsewhere (Schannel) libcurl keeps its own settings and this is a no-op.

#include <curl/curl.h>

#include <string>

namespace reelkite {

/// Sets up h to trust caFile (libcurl's default bundle when empty) through
/// certificates parsed once. Returns false, changing
/// nothing, where libcurl does not run on OpenSSL or the file cannot be read.
bool tuneTls(CURL* h, const std::string& caFile);

}  // namespace reelkite
