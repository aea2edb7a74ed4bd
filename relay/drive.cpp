#include "relay/drive.h"

#ifndef _WIN32
#include <poll.h>
#endif

#include <algorithm>
#include <chrono>
#include <exception>
#include <new>
#include <thread>
#include <vector>

#include "libcurl/tls.h"
#include "relay/window.h"

namespace reelkite {

namespace {

using steady = std::chrono::steady_clock;

#ifdef _WIN32
using pollEntry = WSAPOLLFD;

// Windows tells no half-closed socket apart (there is no POLLRDHUP): a
// browser that hung up is noticed by the periodic check alone.
void watchHangUp(std::vector<pollEntry>&, const browserSide&) {}

// select, not WSAPoll: before Windows 10 2004, WSAPoll never reports a
// connect that failed (refused, unreachable), and the relay would wait out
// its connect limit; select reports it at once, in the exception set.
int pollFor(std::vector<pollEntry>& sockets, int ms) {
  if (sockets.empty()) {
    // select takes no empty sets either, as when libcurl is only waiting for a time.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return 0;
  }
  fd_set readable, writable, failed;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  for (pollEntry& p : sockets) {
    p.revents = 0;
    if (p.events & POLLIN) FD_SET(p.fd, &readable);
    if (p.events & POLLOUT) {
      FD_SET(p.fd, &writable);
      FD_SET(p.fd, &failed);
    }
  }
  timeval wait{ms / 1000, (ms % 1000) * 1000};
  const int ready = ::select(0, &readable, &writable, &failed, &wait);
  if (ready <= 0) return ready;
  int count = 0;
  for (pollEntry& p : sockets) {
    if (FD_ISSET(p.fd, &readable)) p.revents |= POLLIN;
    if (FD_ISSET(p.fd, &writable)) p.revents |= POLLOUT;
    if (FD_ISSET(p.fd, &failed)) p.revents |= POLLERR;
    if (p.revents) ++count;
  }
  return count;
}
#else
using pollEntry = pollfd;

// What wakes the loop on the browser's socket besides an error: POLLRDHUP
// (Linux) is the browser's FIN even behind bytes not yet read, such as its
// next request. Without it the periodic check finds a browser gone.
#ifdef POLLRDHUP
constexpr short browserHangUp = POLLRDHUP;
#else
constexpr short browserHangUp = 0;
#endif

void watchHangUp(std::vector<pollEntry>& sockets, const browserSide& browser) {
  sockets.push_back({browser.socket(), browserHangUp, 0});
}

int pollFor(std::vector<pollEntry>& sockets, int ms) { return ::poll(sockets.data(), sockets.size(), ms); }
#endif

}  // namespace

transferDriver::transferDriver(const relaySettings& settings, CURL* h, const std::string& caFile)
    : Settings(settings), Handle(h), Multi(curl_multi_init()) {
  if (!Multi) throw std::bad_alloc();
  tuneTls(h, caFile, settings.ReadAheadBytes);
}

transferDriver::~transferDriver() = default;

namespace {

// The sockets libcurl wants watched and when it wants to be called anyway.
struct watchList {
  std::vector<pollEntry> Sockets;
  steady::time_point Due = steady::time_point::max();
  std::exception_ptr Error;

  static int onSocket(CURL*, curl_socket_t s, int what, void* user, void*) noexcept {
    auto* self = static_cast<watchList*>(user);
    return guarded(self->Error, -1, [&] { return self->watch(s, what); });
  }

  int watch(curl_socket_t s, int what) {
    auto found = std::find_if(Sockets.begin(), Sockets.end(), [s](const pollEntry& p) { return p.fd == s; });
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

int waitMs(steady::time_point due, steady::time_point now, std::chrono::milliseconds checkInterval) {
  const auto limit = std::min(due, now + checkInterval);
  if (limit <= now) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(limit - now).count());
}

}  // namespace

CURLcode transferDriver::run(browserSide& browser) {
  CURL* const h = Handle;
  CURLM* const multi = Multi.get();
  watchList watch;
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, watchList::onSocket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, &watch);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, watchList::onTimer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, &watch);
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
  auto nextCheck = steady::now() + Settings.BrowserCheck;
  std::vector<pollEntry> polled;
  bool stuck = false;  // the multi handle itself failed
  const auto act = [&](curl_socket_t s, int bits) {
    if (curl_multi_socket_action(multi, s, bits, &running) != CURLM_OK) stuck = true;
    if (stuck) running = 0;
  };
  // The upstream connection's window, bounded after each round of reads.
  receiveWindow window;
  const auto readFrom = [&](curl_socket_t s) {
    if (running <= 0) return;
    const bool open = std::any_of(watch.Sockets.begin(), watch.Sockets.end(),
                                  [s](const pollEntry& p) { return p.fd == s; });
    if (open && Settings.BoundWindow) window.afterReads(s);
  };
  while (running > 0) {
    // Bytes OpenSSL has read ahead are not in the socket any more: take
    // them now, as long as each round brings some (a partial record waits
    // for the rest to come).
    const auto reading = std::find_if(watch.Sockets.begin(), watch.Sockets.end(),
                                      [](const pollEntry& p) { return (p.events & POLLIN) != 0; });
    std::uint64_t before = browser.received();
    if (reading != watch.Sockets.end() && tlsPending(h)) {
      const curl_socket_t upstream = reading->fd;
      act(upstream, CURL_CSELECT_IN);
      while (running > 0 && browser.received() != before && tlsPending(h)) {
        before = browser.received();
        act(upstream, CURL_CSELECT_IN);
      }
      if (running <= 0) break;
      readFrom(upstream);
    }

    if (!browser.flush()) {
      browserGone = true;
      break;
    }
    polled = watch.Sockets;
    const std::size_t upstreamSockets = polled.size();
    watchHangUp(polled, browser);
    const int ready = pollFor(polled, waitMs(watch.Due, steady::now(), Settings.BrowserCheck));
    if (watch.Error) break;
    const auto now = steady::now();
    const bool hungUp = ready > 0 && polled.size() > upstreamSockets && polled.back().revents != 0;
    if (hungUp || now >= nextCheck) {
      nextCheck = now + Settings.BrowserCheck;
      if (browser.gone()) {
        browserGone = true;
        break;
      }
    }
    for (std::size_t i = 0; ready > 0 && i < upstreamSockets && running > 0; ++i) {
      const short r = polled[i].revents;
      if (r == 0) continue;
      act(polled[i].fd, ((r & (POLLIN | POLLHUP | POLLERR)) ? CURL_CSELECT_IN : 0) |
                            ((r & (POLLOUT | POLLERR)) ? CURL_CSELECT_OUT : 0) |
                            ((r & POLLERR) ? CURL_CSELECT_ERR : 0));
      if (r & POLLIN) readFrom(polled[i].fd);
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
