#pragma once
// One libcurl multi handle driven by a thread of its own. Transfers handed
// to it share the multi handle's connection cache, so a request made beside
// others rides the HTTP/2 connection they opened instead of paying for
// handshakes of its own.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "libcurl/curl.h"

namespace reelkite {

class multiDriver {
 public:
  /// Starts the thread. Throws std::bad_alloc when libcurl has no multi
  /// handle, std::system_error when there is no thread to be had.
  /// keptConnections: idle connections kept for reuse, the oldest closed beyond it.
  explicit multiDriver(long keptConnections);
  /// Ends every transfer still running, a waited one with an error, joins
  /// the thread and waits until every caller of run() has left it.
  ~multiDriver();
  multiDriver(const multiDriver&) = delete;
  multiDriver& operator=(const multiDriver&) = delete;

  /// Runs h to its end on the driver's thread and returns libcurl's result.
  /// It ends with an error, never waiting without an end, when the driver
  /// stops (CURLE_ABORTED_BY_CALLBACK) or its multi handle fails; a driver
  /// that has failed for good takes no more (CURLE_FAILED_INIT, h untouched).
  CURLcode run(CURL* h);

  /// What is told of a launched transfer as it ends, on the driver's
  /// thread, before its handle goes; it may launch another.
  using endedFn = std::function<void(CURL*, CURLcode)>;

  /// Starts a transfer nobody waits for; what it owns goes when it ends,
  /// after `ended` (if any) was told.
  void launch(curlEasy h, curlList headers, endedFn ended = {});

  /// False once the driver has failed for good: callers then do without it.
  bool usable() const;

 private:
  struct job;
  void hand(job* j);
  void finish(job* j, CURLcode rc) noexcept;
  void failAll(CURLcode rc) noexcept;
  bool renew() noexcept;
  void loop() noexcept;

  const long KeptConnections;
  curlMulti Multi;  // the driver's thread's alone once it runs
  mutable std::mutex Lock;
  std::condition_variable Ended;
  std::vector<job*> Incoming;  // guarded by Lock
  bool Stopping = false;       // guarded by Lock
  bool Broken = false;         // guarded by Lock
  int Callers = 0;             // inside run(); guarded by Lock
  std::vector<job*> Running;   // added to Multi; the driver's thread's alone
  std::thread Thread;
};

}  // namespace reelkite
