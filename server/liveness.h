#pragma once
// Keeps the process alive while the page reports in or a download runs.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "http/reply.h"
#include "relay/downloads.h"

namespace reelkite {

/// What tells a living page or a running download: the second of the last
/// ping and the count of relays.
class liveness {
 public:
  liveness() = default;
  liveness(const liveness&) = delete;
  liveness& operator=(const liveness&) = delete;

  /// Stores the current wall-clock second as the last ping.
  void touch();
  /// Unix time, in whole seconds, of the last touch; 0 before the first.
  std::int64_t lastPing() const { return LastPing.load(); }

  /// The relays, counted by the download route.
  downloadCounter& downloads() { return Downloads; }
  const downloadCounter& downloads() const { return Downloads; }

 private:
  std::atomic<std::int64_t> LastPing{0};
  downloadCounter Downloads;
};

struct idleRule {
  std::chrono::nanoseconds Period = std::chrono::seconds(10);
  std::chrono::nanoseconds Limit = std::chrono::seconds(180);
};

/// Whether the watchdog ends the process at `now`: idle time, counted from
/// the start of the second of the last ping, above the limit and no relay running.
bool idleExpired(std::chrono::system_clock::time_point now, std::int64_t lastPingSeconds, std::int32_t downloads,
                 std::chrono::nanoseconds limit);

/// Ticks every period for the life of the process; ends it once idle.
[[noreturn]] void watchIdle(const liveness& alive, idleRule rule = {});

void handlePing(liveness& alive, reply& w, const request& req);
void handleQuit(reply& w, const request& req);

}  // namespace reelkite
