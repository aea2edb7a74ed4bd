#include "server/liveness.h"

#include <algorithm>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

#include "server/console.h"
#include "server/process.h"

namespace reelkite {

std::chrono::nanoseconds timeAsleep() {
#ifdef _WIN32
  // QueryInterruptTime comes with Windows 10; looked up, so that the exe
  // still starts where it is missing.
  using readTime = decltype(&QueryInterruptTime);
  static const readTime interruptTime = [] {
    const HMODULE kernel = GetModuleHandleW(L"kernelbase.dll");
    const FARPROC found = kernel ? GetProcAddress(kernel, "QueryInterruptTime") : nullptr;
    return reinterpret_cast<readTime>(reinterpret_cast<void (*)()>(found));
  }();
  if (!interruptTime) return {};
  // Both in units of 100 ns; the unbiased count leaves out the time asleep.
  ULONGLONG unbiased = 0;
  ULONGLONG biased = 0;
  if (!QueryUnbiasedInterruptTime(&unbiased)) return {};
  interruptTime(&biased);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(biased - unbiased) * 100);
#else
  // CLOCK_MONOTONIC stops while the machine sleeps, CLOCK_BOOTTIME does
  // not; setting the wall clock moves neither.
  timespec awake{};
  timespec sinceBoot{};
  if (clock_gettime(CLOCK_MONOTONIC, &awake) != 0 || clock_gettime(CLOCK_BOOTTIME, &sinceBoot) != 0) return {};
  return std::chrono::seconds(sinceBoot.tv_sec - awake.tv_sec) +
         std::chrono::nanoseconds(sinceBoot.tv_nsec - awake.tv_nsec);
#endif
}

void liveness::touch() {
  // The time asleep before the wall clock, and idleTime the other way
  // round: a sleep that falls between two reads can only shorten the idle
  // time.
  const auto asleep = Clocks.Asleep();
  const auto now = Clocks.Wall();
  // The second first: idleTime loads them the other way round, so a touch
  // it meets halfway makes it short, never long.
  LastPing.store(std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count());
  AsleepAtPing.store(asleep.count());
}

std::chrono::nanoseconds liveness::idleTime() const {
  const std::chrono::nanoseconds asleepAtPing{AsleepAtPing.load()};
  const std::chrono::system_clock::time_point since{std::chrono::seconds(LastPing.load())};
  const auto now = Clocks.Wall();
  // A sleep can only take time away: a count that seemed to go back adds none.
  const auto slept = std::max(std::chrono::nanoseconds::zero(), Clocks.Asleep() - asleepAtPing);
  return now - since - slept;
}

bool idleExpired(const liveness& alive, std::chrono::nanoseconds limit) {
  if (alive.idleTime() <= limit) return false;
  return alive.downloads().running() == 0;
}

void watchIdle(const liveness& alive, idleRule rule) {
  // A steady schedule, like a ticker: a slow tick does not shift the later ones.
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += rule.Period;
    std::this_thread::sleep_until(next);
    if (idleExpired(alive, rule.Limit)) {
      consoleLine(stdout, {"页面已关闭，程序退出。"});
      endProcess(0);
    }
  }
}

void handlePing(liveness& alive, reply& w, const request&) {
  alive.touch();
  w.send(204);
}

void handleQuit(reply& w, const request&) {
  w.send(204);
  const auto quit = [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    endProcess(0);
  };
  try {
    std::thread(quit).detach();
  } catch (const std::system_error&) {
    quit();  // no thread to be had: the reply is out, so wait here instead
  }
}

}  // namespace reelkite
