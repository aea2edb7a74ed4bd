#pragma once
// The parties of the relay benchmark besides the program: Debian's nginx as
// the fake video server (TLS, h2 and HTTP/1.1), and a second nginx doing the
// relay's job, each run by tests/support/nginx.h from the config made here.

#include <cstdint>
#include <string>

#include "tests/support/nginx.h"

namespace reelkite::bench {

/// The system's CA bundle with the test CA added, written into the folder:
/// what the program and the nginx relay trust, as large as a real bundle.
std::string caBundle(const testing::scratchDir& dir, const std::string& testCa);

/// A file of `size` bytes of the fake service's generated body.
void writeGeneratedFile(const std::string& path, std::uint64_t size);

/// The http{} block of the video server: TLS 1.3, h2 and HTTP/1.1 on port,
/// files from root.
std::string videoServerConfig(std::uint16_t port, const std::string& root, const std::string& cert,
                              const std::string& key);

/// The http{} block of the relay peer: plain HTTP on port, every request
/// fetched from https://host on upstreamPort, verified against caFile,
/// streamed on without touching the disk, Range passed, a new upstream TLS
/// connection per request.
std::string relayPeerConfig(std::uint16_t port, std::uint16_t upstreamPort, const std::string& host,
                            const std::string& caFile);

}  // namespace reelkite::bench
