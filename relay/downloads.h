#pragma once
// How many relays are running: all a relay needs of whoever keeps the
// process alive while downloads go on.

#include <atomic>
#include <cstdint>

namespace reelkite {

/// Relays that have their upstream reply and have not yet ended.
class downloadCounter {
 public:
  std::int32_t running() const { return Count.load(); }

 private:
  friend class countedDownload;
  std::atomic<std::int32_t> Count{0};
};

/// Counts one relay in a counter for the lifetime of the object.
class countedDownload {
 public:
  explicit countedDownload(downloadCounter& counter) : Counter(counter) { Counter.Count.fetch_add(1); }
  ~countedDownload() { Counter.Count.fetch_sub(1); }
  countedDownload(const countedDownload&) = delete;
  countedDownload& operator=(const countedDownload&) = delete;

 private:
  downloadCounter& Counter;
};

}  // namespace reelkite
