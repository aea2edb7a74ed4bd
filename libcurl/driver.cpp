#include "libcurl/driver.h"

#include <algorithm>
#include <new>

#include "libcurl/tls.h"

namespace reelkite {

struct multiDriver::job {
  CURL* Handle = nullptr;
  CURLcode Result = CURLE_OK;
  bool Done = false;  // guarded by the driver's Lock
  // Set for a transfer nobody waits for, which owns its handle and list.
  curlEasy OwnedHandle;
  curlList OwnedHeaders;
  multiDriver::endedFn Ended;
};

namespace {

curlMulti newMulti(long keptConnections) {
  curlMulti multi{curl_multi_init()};
  if (!multi) return multi;
  curl_multi_setopt(multi.get(), CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  // A fixed number, where libcurl would keep four per transfer running at the
  // moment one ends.
  curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, keptConnections);
  return multi;
}

CURLcode failureOf(CURLMcode rc) { return rc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT; }

}  // namespace

multiDriver::multiDriver(long keptConnections) : KeptConnections(keptConnections), Multi(newMulti(keptConnections)) {
  if (!Multi) throw std::bad_alloc();
  Thread = std::thread([this] { loop(); });
}

multiDriver::~multiDriver() {
  {
    const std::lock_guard hold{Lock};
    Stopping = true;
    if (Multi) curl_multi_wakeup(Multi.get());
  }
  Thread.join();
  // A caller woken by the driver's last word still has the lock and the
  // condition to leave; they must outlive it.
  std::unique_lock hold{Lock};
  Ended.wait(hold, [this] { return Callers == 0; });
}

bool multiDriver::usable() const {
  const std::lock_guard hold{Lock};
  return !Broken && !Stopping;
}

CURLcode multiDriver::run(CURL* h) {
  job j;
  j.Handle = h;
  curl_easy_setopt(h, CURLOPT_PRIVATE, &j);
  std::unique_lock hold{Lock};
  if (Broken) return CURLE_FAILED_INIT;
  if (Stopping) return CURLE_ABORTED_BY_CALLBACK;
  Incoming.push_back(&j);
  ++Callers;
  curl_multi_wakeup(Multi.get());
  Ended.wait(hold, [&j] { return j.Done; });
  // Told under the lock: the destructor goes on only once it is released,
  // and nothing of the driver is touched after that.
  if (--Callers == 0 && Stopping) Ended.notify_all();
  return j.Result;
}

void multiDriver::launch(curlEasy h, curlList headers, endedFn ended) {
  auto j = std::make_unique<job>();
  j->Handle = h.get();
  j->OwnedHandle = std::move(h);
  j->OwnedHeaders = std::move(headers);
  j->Ended = std::move(ended);
  curl_easy_setopt(j->Handle, CURLOPT_PRIVATE, j.get());
  const std::lock_guard hold{Lock};
  if (Broken || Stopping) return;  // it goes with j
  Incoming.push_back(j.get());
  (void)j.release();  // the driver's thread deletes it
  curl_multi_wakeup(Multi.get());
}

void multiDriver::finish(job* j, CURLcode rc) noexcept {
  if (j->OwnedHandle) {
    if (j->Ended) {
      try {
        j->Ended(j->Handle, rc);
      } catch (...) {
        // Whoever launched it learns nothing more of it.
      }
    }
    delete j;
    return;
  }
  {
    const std::lock_guard hold{Lock};
    j->Result = rc;
    j->Done = true;
  }
  Ended.notify_all();  // j may be gone from here on
}

// Ends every transfer the driver has, running or handed in, with rc.
void multiDriver::failAll(CURLcode rc) noexcept {
  for (job* j : Running) {
    curl_multi_remove_handle(Multi.get(), j->Handle);
    finish(j, rc);
  }
  Running.clear();
  std::vector<job*> waiting;
  {
    const std::lock_guard hold{Lock};
    waiting.swap(Incoming);
  }
  for (job* j : waiting) finish(j, rc);
}

// A multi handle that failed is replaced, its connections closed with it;
// false when there is none to be had.
bool multiDriver::renew() noexcept {
  curlMulti fresh = newMulti(KeptConnections);
  const std::lock_guard hold{Lock};
  Multi = std::move(fresh);
  if (!Multi) Broken = true;
  return !Broken;
}

void multiDriver::loop() noexcept {
  // A certificate check that waits on the network holds its own handshake
  // alone, not every transfer of this thread.
  checksAside aside{Multi.get()};
  std::vector<job*> fresh;
  for (;;) {
    {
      const std::lock_guard hold{Lock};
      if (Stopping) break;
      fresh.swap(Incoming);
    }
    for (job* j : fresh) {
      if (curl_multi_add_handle(Multi.get(), j->Handle) != CURLM_OK) {
        finish(j, CURLE_FAILED_INIT);
      } else {
        try {
          Running.push_back(j);
        } catch (...) {
          curl_multi_remove_handle(Multi.get(), j->Handle);
          finish(j, CURLE_OUT_OF_MEMORY);
        }
      }
    }
    fresh.clear();
    int running = 0;
    CURLMcode rc = curl_multi_perform(Multi.get(), &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(Multi.get(), &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* const h = m->easy_handle;
      const CURLcode result = m->data.result;
      job* j = nullptr;
      curl_easy_getinfo(h, CURLINFO_PRIVATE, &j);
      curl_multi_remove_handle(Multi.get(), h);
      std::erase(Running, j);
      if (j) finish(j, result);
    }
    // Wakes for the sockets, the next timeout, or a transfer handed in.
    if (rc == CURLM_OK) rc = curl_multi_poll(Multi.get(), nullptr, 0, 1000, nullptr);
    if (rc != CURLM_OK) {
      failAll(failureOf(rc));
      aside.wakes(nullptr);
      if (!renew()) break;
      aside.wakes(Multi.get());
    }
  }
  failAll(CURLE_ABORTED_BY_CALLBACK);
}

}  // namespace reelkite
