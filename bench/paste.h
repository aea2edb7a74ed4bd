#pragma once
// The wait for a pasted link as a user has it: the program, a link to the
// service that holds every piece for half a round trip each way, nginx as
// the API host's front, and the fake behind it. And the program over bad
// links below its TCP (tests/support/packet_link.h): pastes across long
// round trips and loss, downloads whose browser pauses on a lossy link, and
// pastes during downloads that fill a line with a deep queue.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace reelkite::bench {

/// A link below TCP: its round trip, and the share of packets it loses each way.
struct badLink {
  long RoundTripMs = 0;
  double LossPercent = 0;
};

/// A line below TCP that downloads fill: a bottleneck towards the program
/// with a drop-tail queue, and the video server's congestion control.
struct loadedLink {
  double Mbits = 20;
  long RoundTripMs = 40;  // the base round trip, no queue
  long QueueMs = 200;     // the queue's bytes, as this long at Mbits
  std::string Congestion = "cubic";
  long JitterMs = 0;       // each way, either side of half the round trip
  double LossPercent = 0;  // each way
  bool Moving = false;     // Mbits for a third of the settling time, a quarter of it, then 2.5 times it
  int Downloads = 1;       // side by side, one program
  std::string Text;        // as given on the command line
};

/// What the paste benchmark runs.
struct pasteOptions {
  std::string Program;                   // a reelkite_testserver
  std::vector<long> RoundTripsMs;        // one link per round trip
  std::vector<std::string> Cases;        // "first", "later", "idle", "drop", "drop30", "bad", "paused", "loaded"
  std::vector<std::string> Fronts;       // "h2" (h2 and HTTP/1.1 offered), "http1.1" (HTTP/1.1 alone)
  int FirstPastes = 5;                   // programs started for the first paste, each case
  int LaterPastes = 7;                   // pastes after the first, one program
  std::chrono::seconds IdleSpell{125};   // no paste for this long before the last one
  int DropPastes = 3;                    // rounds of each silent-drop case
  std::chrono::seconds ReadingPause{2};  // from the page's load to the first paste
  // The cases below TCP ("bad", "paused") need root: they run in a network
  // namespace of their own, each for the program and for Compare if set.
  std::string Compare;             // another build's reelkite_testserver
  std::vector<badLink> BadLinks;   // "bad": one link per entry and front
  int BadPastes = 10;              // pastes on each, one program
  badLink PausedLink{300, 5};      // "paused": the link of the downloads
  int PausedDownloads = 4;         // side by side, each program
  std::uint64_t PausedMib = 16;    // the size of each
  std::chrono::seconds Pause{90};  // the browser's pause after 256 KiB
  std::vector<loadedLink> LoadedLinks;    // "loaded": one link per entry and build
  int LoadedPastes = 5;                   // pastes on each, once the downloads have settled
  std::chrono::seconds LoadedSettle{20};  // from the downloads' start to the first ping
};

/// Runs every front and round trip with the cases asked for and prints
/// their tables; false, with the reason on standard error, when a party did
/// not start or a paste failed (but for the cases that count failures).
bool runPasteBenchmark(const pasteOptions& options);

}  // namespace reelkite::bench
