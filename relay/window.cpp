#include "relay/window.h"

#include <algorithm>
#include <cstddef>

#if defined(__linux__)
// The kernel's own tcp_info: glibc's stops before the least round trip and
// the byte counts.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace reelkite {

using std::chrono::microseconds;
using steady = std::chrono::steady_clock;

namespace {

double secondsOf(steady::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::uint32_t windowRule::next(const pathSample& s) {
  // The receiver's estimate is smoothed over many segments, where the least
  // single sample (the handshake's, often) is one packet's luck on a path
  // whose delay varies: a window from it would hold such a line down.
  const microseconds rtt = s.ReceiverRtt.count() > 0 ? s.ReceiverRtt : s.LeastRtt;
  if (rtt.count() > 0 && (Least_.count() == 0 || rtt < Least_)) Least_ = rtt;
  const bool queued = s.ReceiverRtt.count() == 0 || s.ReceiverRtt > Least_ * 9 / 8;
  if (s.ReceiverRtt.count() > 0) {
    // How far each step differs from the one before: a queue that fills or
    // drains as the bound or the line moves makes steady steps, a path
    // whose delay swings makes them up and down. One counts for no more
    // than half the least round trip.
    if (LastRtt.count() > 0) {
      const microseconds step = s.ReceiverRtt - LastRtt;
      if (HadStep) {
        const auto turn = std::min(std::chrono::abs(step - LastStep), Least_ / 2);
        Swing += (static_cast<double>(turn.count()) - Swing) / 8;
      }
      LastStep = step;
      HadStep = true;
    }
    LastRtt = s.ReceiverRtt;
  }
  if (!Started || s.At <= Last.At || s.Received < Last.Received) {
    Started = true;
    Last = s;
    return Bound;
  }
  const double rate = static_cast<double>(s.Received - Last.Received) / secondsOf(s.At - Last.At);
  Last = s;
  Recent[Next] = rate;
  Next = (Next + 1) % Rates;
  if (Least_ < ShortestPath) return Bound = 0;
  if (!Full) {
    // As the sender's slow start finds the line, the rate grows by half or
    // more each round trip; once it has not grown by a quarter for a few,
    // the line is full, and what more the sender puts in flight only queues.
    if (rate >= Best * 1.25) {
      Best = rate;
      Flat = 0;
    } else if (++Flat >= Plateau) {
      Full = true;
    }
    if (!Full) return 0;
  }
  // A path whose delay swings by more than half the queue the bound allows: the
  // least round trip says little of what the line needs in flight, and the
  // bound cannot tell the swing from a queue. Its window is the system's.
  if (++SinceFull == 1) Swing = 0;  // from here on: the swing of a line no longer filling
  if (Jittery || (SinceFull > 3 * Rates && Swing > 0.15 * static_cast<double>(Least_.count()))) {
    Jittery = true;
    return Bound = 0;
  }
  const double least = std::chrono::duration<double>(Least_).count();
  double mean = 0;
  for (const double r : Recent) mean += r / Rates;
  double target = Gain * mean * least;
  // All of the bound in use: the path may take more than it, and the bound
  // grows at once rather than with the rate it holds down. With no queue
  // to be seen, something else holds the download (loss, the sender), and
  // the bound keeps out of its way.
  if (Bound && (rate * least >= 0.95 * Bound || !queued)) target = std::max(target, 1.5 * Bound);
  Bound = static_cast<std::uint32_t>(std::clamp(target, double{Least}, double{1 << 30}));
  return Bound;
}

std::chrono::microseconds windowRule::period() const {
  return std::clamp<microseconds>(Least_, std::chrono::milliseconds{10}, std::chrono::milliseconds{500});
}

namespace {

#if defined(__linux__)

bool measure(curl_socket_t s, pathSample& out) noexcept {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_min_rtt) + sizeof info.tcpi_min_rtt) {
    return false;
  }
  out.Received = info.tcpi_bytes_received;
  out.LeastRtt = microseconds{info.tcpi_min_rtt};
  out.ReceiverRtt = microseconds{info.tcpi_rcv_rtt};
  return true;
}

// The window advertised never exceeds the clamp; a clamp lowered takes
// effect as the bytes in flight are read, as a window never shrinks.
// Lifted, it is set far above anything the buffer could hold.
void apply(curl_socket_t s, std::uint32_t bound) noexcept {
  const int clamp = bound ? static_cast<int>(bound) : 1 << 30;
  setsockopt(s, IPPROTO_TCP, TCP_WINDOW_CLAMP, &clamp, sizeof clamp);
}

// The kernel's buffer tuning moves the clamp up with the buffer.
constexpr bool reapply = true;

#else

// Windows measures a connection's round trip as its sender only (the
// handshake's and the requests', through SIO_TCP_INFO), with no estimate
// of its own as a receiver: a bound from those samples alone is what held
// a download on a path whose delay varies to a tenth of its line, and
// without the receiver's estimate the swing that gives such a path away
// cannot be seen. Windows keeps its own tuning of the window.
bool measure(curl_socket_t, pathSample&) noexcept { return false; }
void apply(curl_socket_t, std::uint32_t) noexcept {}
constexpr bool reapply = false;

#endif

}  // namespace

void receiveWindow::afterReads(curl_socket_t s) noexcept {
  if (s != Socket) {
    // Another connection (a redirect's, say): its own path, measured afresh.
    *this = receiveWindow{};
    Socket = s;
  }
  if (Unmeasured) return;
  const auto now = steady::now();
  if (now >= NextSample) {
    pathSample sample;
    if (!measure(s, sample)) {
      Unmeasured = true;
      return;
    }
    sample.At = now;
    Bound = Rule.next(sample);
    NextSample = now + Rule.period();
  }
  if (Bound == Applied && (Bound == 0 || !reapply)) return;
  apply(s, Bound);
  Applied = Bound;
}

}  // namespace reelkite
