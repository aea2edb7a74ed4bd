#pragma once
// The wait for a pasted link as a user has it: the program, a link to the
// service that holds every piece for half a round trip each way, nginx as
// the API host's front, and the fake behind it.

#include <chrono>
#include <string>
#include <vector>

namespace reelkite::bench {

/// What the paste benchmark runs.
struct pasteOptions {
  std::string Program;                   // a reelkite_testserver
  std::vector<long> RoundTripsMs;        // one link per round trip
  std::vector<std::string> Cases;        // "first", "later", "idle", "drop", "drop30"
  std::vector<std::string> Fronts;       // "h2" (h2 and HTTP/1.1 offered), "http1.1" (HTTP/1.1 alone)
  int FirstPastes = 5;                   // programs started for the first paste, each case
  int LaterPastes = 7;                   // pastes after the first, one program
  std::chrono::seconds IdleSpell{125};   // no paste for this long before the last one
  int DropPastes = 3;                    // rounds of each silent-drop case
  std::chrono::seconds ReadingPause{2};  // from the page's load to the first paste
};

/// Runs every front and round trip with the cases asked for and prints
/// one table of them; false, with the reason on standard error, when a
/// party did not start or a paste failed.
bool runPasteBenchmark(const pasteOptions& options);

}  // namespace reelkite::bench
