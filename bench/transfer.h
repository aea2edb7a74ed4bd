#pragma once
// The benchmark's browser: downloads through libcurl with the body counted
// and dropped, one at a time or many at once.

#include <cstdint>
#include <string>
#include <vector>

namespace reelkite::bench {

/// Where a download goes: a plain http address, or an https one reached
/// through connectTo entries and trusted through caFile.
struct target {
  std::string Url;
  std::vector<std::string> ConnectTo;
  std::string CaFile;
};

/// Seconds taken by one download of target over HTTP/1.1; throws unless it
/// ended with status 200 or 206 and exactly `size` bytes.
double fetchOne(const target& where, std::uint64_t size);

/// Seconds until `count` downloads of target, started together, have all
/// arrived whole (same check as fetchOne).
double fetchMany(const target& where, int count, std::uint64_t size);

}  // namespace reelkite::bench
