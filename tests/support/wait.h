#pragma once
// Waiting for something that must happen, with a deadline that only keeps a
// broken build from hanging the run.

#include <chrono>
#include <thread>

namespace reelkite::testing {

/// Polls the condition until it holds (true) or the patience runs out (false).
template <class Condition>
bool waitFor(Condition condition, std::chrono::steady_clock::duration patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace reelkite::testing
