#include "relay/drive.h"

#ifdef REELKITE_OPENSSL

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <new>
#include <vector>

#include "resolve/libcurl/tls.h"

namespace reelkite {

namespace {

using steady = std::chrono::steady_clock;

// How often the browser is asked whether it is still there, besides being
// watched for its hang-up.
constexpr auto browserCheckInterval = std::chrono::milliseconds(200);

// The sockets libcurl wants watched and when it wants to be called anyway.
struct watchList {
  std::vector<pollfd> Sockets;
  steady::time_point Due = steady::time_point::max();
  std::exception_ptr Error;

  static int onSocket(CURL*, curl_socket_t s, int what, void* user, void*) noexcept {
    auto* self = static_cast<watchList*>(user);
    return guarded(self->Error, -1, [&] { return self->watch(s, what); });
  }

  int watch(curl_socket_t s, int what) {
    auto found = std::find_if(Sockets.begin(), Sockets.end(), [s](const pollfd& p) { return p.fd == s; });
    if (what == CURL_POLL_REMOVE) {
      if (found != Sockets.end()) Sockets.erase(found);
      return 0;
    }
    const short events =
        static_cast<short>(((what & CURL_POLL_IN) ? POLLIN : 0) | ((what & CURL_POLL_OUT) ? POLLOUT : 0));
    if (found == Sockets.end()) {
      Sockets.push_back({s, events, 0});
    } else {
      found->events = events;
    }
    return 0;
  }

  static int onTimer(CURLM*, long ms, void* user) noexcept {
    auto* self = static_cast<watchList*>(user);
    self->Due = ms < 0 ? steady::time_point::max() : steady::now() + std::chrono::milliseconds(ms);
    return 0;
  }
};

int waitMs(steady::time_point due, steady::time_point now) {
  const auto limit = std::min(due, now + browserCheckInterval);
  if (limit <= now) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(limit - now).count());
}

}  // namespace

transferDriver::transferDriver() : Multi(curl_multi_init()) {
  if (!Multi) throw std::bad_alloc();
}

transferDriver::~transferDriver() = default;

CURLcode transferDriver::run(CURL* h, browserSide& browser) {
  CURLM* const multi = Multi.get();
  watchList watch;
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, watchList::onSocket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, &watch);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, watchList::onTimer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, &watch);
  // The flush and the browser checks happen here, before each wait, rather
  // than after every round of reads.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
  if (curl_multi_add_handle(multi, h) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  // Taken out again on every way out, an exception from the browser's side included.
  struct attached {
    CURLM* Multi;
    CURL* Handle;
    ~attached() { curl_multi_remove_handle(Multi, Handle); }
  } const guard{multi, h};

  int running = 1;
  CURLcode result = CURLE_OK;
  bool browserGone = false;
  auto nextCheck = steady::now() + browserCheckInterval;
  std::vector<pollfd> polled;
  bool stuck = false;  // the multi handle itself failed
  const auto act = [&](curl_socket_t s, int bits) {
    if (curl_multi_socket_action(multi, s, bits, &running) != CURLM_OK) stuck = true;
    if (stuck) running = 0;
  };
  while (running > 0) {
    // Bytes OpenSSL has read ahead are not in the socket any more: take
    // them now, as long as each round brings some (a partial record waits
    // for the rest to come).
    const auto reading = std::find_if(watch.Sockets.begin(), watch.Sockets.end(),
                                      [](const pollfd& p) { return (p.events & POLLIN) != 0; });
    std::uint64_t before = browser.received();
    if (reading != watch.Sockets.end() && tlsPending(h)) {
      const curl_socket_t upstream = reading->fd;
      act(upstream, CURL_CSELECT_IN);
      while (running > 0 && browser.received() != before && tlsPending(h)) {
        before = browser.received();
        act(upstream, CURL_CSELECT_IN);
      }
      if (running <= 0) break;
    }

    if (!browser.flush()) {
      browserGone = true;
      break;
    }
    polled = watch.Sockets;
    polled.push_back({browser.socket(), POLLRDHUP, 0});
    const int ready = ::poll(polled.data(), polled.size(), waitMs(watch.Due, steady::now()));
    if (watch.Error) break;
    const auto now = steady::now();
    if ((ready > 0 && polled.back().revents != 0) || now >= nextCheck) {
      nextCheck = now + browserCheckInterval;
      if (browser.gone()) {
        browserGone = true;
        break;
      }
    }
    for (std::size_t i = 0; ready > 0 && i + 1 < polled.size() && running > 0; ++i) {
      const short r = polled[i].revents;
      if (r == 0) continue;
      act(polled[i].fd, ((r & (POLLIN | POLLHUP | POLLERR)) ? CURL_CSELECT_IN : 0) |
                            ((r & (POLLOUT | POLLERR)) ? CURL_CSELECT_OUT : 0) |
                            ((r & POLLERR) ? CURL_CSELECT_ERR : 0));
    }
    if (running > 0 && steady::now() >= watch.Due) act(CURL_SOCKET_TIMEOUT, 0);
  }

  if (stuck) result = CURLE_RECV_ERROR;
  int left = 0;
  while (const CURLMsg* m = curl_multi_info_read(multi, &left)) {
    if (m->msg == CURLMSG_DONE && m->easy_handle == h) result = m->data.result;
  }
  if (watch.Error) std::rethrow_exception(watch.Error);
  return browserGone ? CURLE_WRITE_ERROR : result;
}

}  // namespace reelkite

#else

namespace reelkite {

transferDriver::transferDriver() = default;

transferDriver::~transferDriver() = default;

CURLcode transferDriver::run(CURL* h, browserSide&) { return curl_easy_perform(h); }

}  // namespace reelkite

#endif
