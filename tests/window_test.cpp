// The rule that bounds a relay's receive window, against a model of a line:
// a bottleneck of some rate and a queue before it, and a sender that sends
// whatever the window allows, doubling what it has in flight each round
// trip while it starts.

#include "relay/window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace reelkite {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;

constexpr double megabit = 1e6 / 8;  // bytes per second

/// A line, the sender across it and the rule on the receiving end.
class modelLine {
 public:
  modelLine(double bytesPerSecond, microseconds roundTrip) : Rate(bytesPerSecond), RoundTrip(roundTrip) {}

  void rateTo(double bytesPerSecond) { Rate = bytesPerSecond; }

  /// One period of the rule: what the sender has in flight crosses at the
  /// line's rate, and the rule is told.
  void step() {
    const double rtt = std::chrono::duration<double>(RoundTrip).count();
    const double window = Bound ? std::min<double>(Bound, Flight) : Flight;
    // In flight beyond what the line holds waits in its queue.
    Queue = std::max(0.0, window - Rate * rtt) / Rate;
    const double achieved = std::min(Rate, window / rtt);
    const auto period = Rule.period();
    Sample.At += period;
    Sample.Received += static_cast<std::uint64_t>(achieved * std::chrono::duration<double>(period).count());
    Sample.LeastRtt = Handshake.count() ? Handshake : RoundTrip;
    // A path whose delay swings: every other period a third longer.
    const auto swing = Swinging && ++Periods % 2 ? RoundTrip / 3 : microseconds{0};
    Sample.ReceiverRtt =
        std::chrono::duration_cast<microseconds>(RoundTrip + swing + std::chrono::duration<double>(Queue));
    Bound = Rule.next(Sample);
    Flight = std::min(2 * Flight, 64e6);  // a sender that always has more
    Achieved = achieved;
  }
  void steps(int n) {
    for (int i = 0; i < n; ++i) step();
  }

  double Rate;
  microseconds RoundTrip;
  microseconds Handshake{0};  // the least single sample, where it differs
  bool Swinging = false;
  int Periods = 0;
  windowRule Rule;
  pathSample Sample{};
  std::uint32_t Bound = 0;
  double Flight = 14600;  // ten segments
  double Queue = 0;       // seconds
  double Achieved = 0;    // bytes per second, the last period
};

struct lineCase {
  std::string Name;
  double Rate;
  microseconds RoundTrip;
  microseconds Handshake{0};
};

TEST(ReceiveWindow, KeepsEachLineFullAndItsQueueShort) {
  const std::vector<lineCase> cases = {
      {"20 Mbit/s at 40 ms", 20 * megabit, 40ms},   {"20 Mbit/s at 100 ms", 20 * megabit, 100ms},
      {"100 Mbit/s at 20 ms", 100 * megabit, 20ms}, {"5 Mbit/s at 40 ms", 5 * megabit, 40ms},
      {"1 Gbit/s at 8 ms", 1000 * megabit, 8ms},    {"a satellite's 600 ms", 20 * megabit, 600ms},
      // One lucky packet took a quarter of the usual round trip.
      {"20 Mbit/s at 60 ms, the handshake's 15", 20 * megabit, 60ms, 15ms},
  };
  for (const lineCase& c : cases) {
    SCOPED_TRACE(c.Name);
    modelLine line{c.Rate, c.RoundTrip};
    line.Handshake = c.Handshake;
    line.steps(40);
    EXPECT_GE(line.Achieved, c.Rate * 0.999);
    // Bounded, and to a quarter of a round trip of queue at most.
    EXPECT_NE(0u, line.Bound);
    EXPECT_LE(line.Queue, std::chrono::duration<double>(c.RoundTrip).count() * 0.3);
  }
}

TEST(ReceiveWindow, FollowsARateThatMovesAndNeverHoldsAFasterLineBack) {
  modelLine line{20 * megabit, 40ms};
  line.steps(30);
  const std::uint32_t at20 = line.Bound;
  // Slower: within a few round trips the bound comes down with the rate.
  line.rateTo(5 * megabit);
  line.steps(10);
  EXPECT_GE(line.Achieved, 5 * megabit * 0.999);
  EXPECT_LT(line.Bound, at20 / 3);
  EXPECT_LE(line.Queue, 0.040 * 0.3);
  // Ten times faster: the bound grows with it at once, faster than the
  // rate it holds down would, and the line is full within a few round trips.
  line.rateTo(50 * megabit);
  int periods = 0;
  for (; periods < 30 && line.Achieved < 50 * megabit * 0.999; ++periods) line.step();
  EXPECT_LE(periods, 8);
  // (Its delay then swings as the bound settles, and the bound may hand
  // the window back to the system: the line stays full either way.)
  line.steps(10);
  EXPECT_GE(line.Achieved, 50 * megabit * 0.999);
}

TEST(ReceiveWindow, LeavesTheStartShortPathsAndSwingingOnesAlone) {
  // While the sender's slow start finds the line, nothing is bounded.
  modelLine starting{100 * megabit, 40ms};
  for (int i = 0; i < 8 && starting.Flight < 100 * megabit * 0.040; ++i) {
    starting.step();
    EXPECT_EQ(0u, starting.Bound) << "period " << i;
  }
  // Loopback and a LAN: never.
  for (const microseconds rtt : {50us, 1000us}) {
    modelLine line{1000 * megabit, rtt};
    line.steps(40);
    EXPECT_EQ(0u, line.Bound);
  }
  // A slow line keeps a few segments moving, and stays full.
  modelLine slow{0.5 * megabit, 40ms};
  slow.steps(40);
  EXPECT_GE(slow.Bound, windowRule::Least);
  EXPECT_GE(slow.Achieved, 0.5 * megabit * 0.999);
  // A path whose delay swings by a third of its round trip: the bound could
  // not tell the swing from a queue, and the system keeps the window.
  modelLine swinging{20 * megabit, 40ms};
  swinging.Swinging = true;
  swinging.steps(40);
  EXPECT_EQ(0u, swinging.Bound);
}

}  // namespace
}  // namespace reelkite
