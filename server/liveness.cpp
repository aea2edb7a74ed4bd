#include "server/liveness.h"

#include <system_error>
#include <thread>

#include "server/console.h"
#include "server/process.h"

namespace reelkite {

void liveness::touch() {
  const auto now = std::chrono::system_clock::now();
  LastPing.store(std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count());
}

bool idleExpired(std::chrono::system_clock::time_point now, std::int64_t lastPingSeconds, std::int32_t downloads,
                 std::chrono::nanoseconds limit) {
  const std::chrono::system_clock::time_point since{std::chrono::seconds(lastPingSeconds)};
  if (now - since <= limit) return false;
  return downloads == 0;
}

void watchIdle(const liveness& alive, idleRule rule) {
  // A steady schedule, like a ticker: a slow tick does not shift the later ones.
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += rule.Period;
    std::this_thread::sleep_until(next);
    if (idleExpired(std::chrono::system_clock::now(), alive.lastPing(), alive.downloads().running(), rule.Limit)) {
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
