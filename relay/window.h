#pragma once
// How much a relay lets the video server have in flight. A line holds a
// queue in front of its slowest link, and a sender whose congestion control
// reacts only to loss (CUBIC, say) fills it: every other packet for the
// user then waits behind the download, the next paste's included. The
// relay is the receiver, so it decides: its upstream connection's receive
// window is bounded to what the path needs to stay full, the download's
// rate times the connection's least round trip and a margin, and follows
// both as they move.

#include <chrono>
#include <cstdint>

#include "libcurl/curl.h"

namespace reelkite {

/// What a connection's system tells of its path at one moment.
struct pathSample {
  std::chrono::steady_clock::time_point At;
  /// Bytes the connection has received so far.
  std::uint64_t Received = 0;
  /// Round trips it measured: the least one, and its latest estimate as a
  /// receiver (queue included); 0 where the system tells none.
  std::chrono::microseconds LeastRtt{0};
  std::chrono::microseconds ReceiverRtt{0};
};

/// The bound, from samples taken every period(). It starts open, as the
/// system would have the window, until the rate stops growing (the line is
/// full); from then on it is Gain times the mean rate of the last few
/// periods times the least round trip (the receiver's estimate where the
/// system has one), and it grows by half at once whenever the download
/// uses all of it or no queue shows, so that a faster line is never held
/// back. A path whose delay swings widely is left open for good.
class windowRule {
 public:
  /// The share above the path's bandwidth-delay product: the line stays
  /// full while the queue stays under a quarter of the round trip.
  static constexpr double Gain = 1.25;
  /// Paths shorter than this are left alone: the relay's own pauses
  /// between reads, not the path, would set what such a window must hold.
  static constexpr std::chrono::microseconds ShortestPath{5000};
  /// Never less than this, so that a slow path keeps a few segments moving.
  static constexpr std::uint32_t Least = 16 * 1024;

  /// The bound after this sample, in bytes; 0 for none (the system's own).
  std::uint32_t next(const pathSample& s);
  /// How long until the next sample is worth taking.
  std::chrono::microseconds period() const;
  std::chrono::microseconds leastRtt() const { return Least_; }

 private:
  static constexpr int Rates = 6;      // periods whose mean rate the bound follows
  static constexpr int Plateau = 3;    // periods without growth that say the line is full
  std::chrono::microseconds Least_{0};  // the least round trip seen
  bool Started = false;
  pathSample Last{};
  double Recent[Rates] = {};  // bytes per second of the latest periods
  int Next = 0;
  double Best = 0;     // before the line is full: the best rate so far...
  int Flat = 0;        // ...and the periods since it last grew by a quarter
  bool Full = false;
  std::uint32_t Bound = 0;
  std::chrono::microseconds LastRtt{0};  // the receiver's latest estimate...
  std::chrono::microseconds LastStep{0};  // ...how it moved from the one before...
  bool HadStep = false;
  double Swing = 0;  // ...and how much its steps differ, in microseconds
  int SinceFull = 0;  // periods since the line was found full
  bool Jittery = false;
};

/// The relay's upstream connection held to its rule: a sample every
/// period, and the bound set again after reads, where the system's own
/// tuning of its buffer would undo a bound set once. Linux bounds the
/// window itself (TCP_WINDOW_CLAMP); elsewhere, Windows included (see
/// window.cpp), the socket keeps the system's own tuning.
class receiveWindow {
 public:
  /// After the relay has read from s.
  void afterReads(curl_socket_t s) noexcept;

 private:
  windowRule Rule;
  curl_socket_t Socket = CURL_SOCKET_BAD;
  std::chrono::steady_clock::time_point NextSample{};
  std::uint32_t Bound = 0;
  std::uint32_t Applied = 0;
  bool Unmeasured = false;  // the system tells nothing: left alone
};

}  // namespace reelkite
