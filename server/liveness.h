#pragma once
// Keeps the process alive while the page reports in or a download runs.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "server/reply.h"

namespace reelkite {

/// Unix time, in whole seconds, of the last ping (or of start-up).
extern std::atomic<std::int64_t> lastPing;
/// Relays that have their upstream reply and have not yet ended.
extern std::atomic<std::int32_t> activeDownloads;

/// Stores the current wall-clock second in lastPing.
void touchLastPing();

struct idleRule {
  std::chrono::nanoseconds Period = std::chrono::seconds(10);
  std::chrono::nanoseconds Limit = std::chrono::seconds(180);
};

/// Whether the watchdog ends the process at `now`: idle time, counted from
/// the start of the second in lastPing, above the limit and no relay running.
bool idleExpired(std::chrono::system_clock::time_point now, std::int64_t lastPingSeconds, std::int32_t downloads,
                 std::chrono::nanoseconds limit);

/// Ticks every period for the life of the process; ends it once idle.
[[noreturn]] void watchIdle(idleRule rule = {});

/// Counts one relay in activeDownloads for the lifetime of the object.
class downloadCount {
 public:
  downloadCount() { activeDownloads.fetch_add(1); }
  ~downloadCount() { activeDownloads.fetch_sub(1); }
  downloadCount(const downloadCount&) = delete;
  downloadCount& operator=(const downloadCount&) = delete;
};

void handlePing(reply& w, const request& req);
void handleQuit(reply& w, const request& req);

}  // namespace reelkite
