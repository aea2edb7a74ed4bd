#pragma once
// Keeps the process alive while the page reports in or a download runs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

#include "http/reply.h"
#include "relay/downloads.h"

namespace reelkite {

/// How long the machine has been asleep (suspended or hibernating) since it
/// started; only its growth between two readings means anything. Linux: how
/// far CLOCK_BOOTTIME, which counts through a sleep, is ahead of
/// CLOCK_MONOTONIC, which stops. Windows: how far the interrupt time is ahead
/// of the unbiased interrupt time, from Windows 10 on; before it, and under
/// wine, which lack QueryInterruptTime, always zero.
std::chrono::nanoseconds timeAsleep();

/// What the watchdog's rule reads: the wall clock, and the time asleep.
struct livenessClocks {
  std::function<std::chrono::system_clock::time_point()> Wall = [] { return std::chrono::system_clock::now(); };
  std::function<std::chrono::nanoseconds()> Asleep = timeAsleep;
};

/// What tells a living page or a running download: the second of the last
/// ping and the count of relays.
class liveness {
 public:
  explicit liveness(livenessClocks clocks = {}) : Clocks(std::move(clocks)) {}
  liveness(const liveness&) = delete;
  liveness& operator=(const liveness&) = delete;

  /// Stores the current wall-clock second as the last ping, and the time
  /// asleep so far.
  void touch();
  /// Unix time, in whole seconds, of the last touch; 0 before the first.
  std::int64_t lastPing() const { return LastPing.load(); }

  /// The wall-clock time since the start of the second of the last touch,
  /// less the time the machine has slept since that touch. A clock set
  /// forward or back moves it by as much; a sleep does not.
  std::chrono::nanoseconds idleTime() const;

  /// The relays, counted by the download route.
  downloadCounter& downloads() { return Downloads; }
  const downloadCounter& downloads() const { return Downloads; }

 private:
  livenessClocks Clocks;
  std::atomic<std::int64_t> LastPing{0};
  std::atomic<std::int64_t> AsleepAtPing{0};  // nanoseconds, timeAsleep() at the last touch
  downloadCounter Downloads;
};

struct idleRule {
  std::chrono::nanoseconds Period = std::chrono::seconds(10);
  std::chrono::nanoseconds Limit = std::chrono::seconds(180);
};

/// Whether the watchdog ends the process now: idle time above the limit and
/// no relay running.
bool idleExpired(const liveness& alive, std::chrono::nanoseconds limit);

/// Ticks every period for the life of the process; ends it once idle.
[[noreturn]] void watchIdle(const liveness& alive, idleRule rule = {});

void handlePing(liveness& alive, reply& w, const request& req);
void handleQuit(reply& w, const request& req);

}  // namespace reelkite
