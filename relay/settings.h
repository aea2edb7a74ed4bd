#pragma once
// The relay's settings, all in one place. How they fit together: OpenSSL
// fetches ReadAheadBytes per system call (socket loop only), libcurl hands
// the relay up to CopyBuffer bytes per read, and the relay gathers body bytes
// up to GatherBytes before one write to the browser, so each stage takes at
// least what the one before gives at once. BrowserCheck has nothing to do
// with the sizes: it bounds how long a browser that went away while the
// video server is quiet goes unnoticed.

#include <chrono>
#include <cstddef>

namespace reelkite {

/// How a relay's upstream transfer is driven.
enum class relayDrive {
  /// The relay's own loop over libcurl's sockets: OpenSSL reads ahead, the
  /// loop takes what OpenSSL holds before it waits and writes the gathered
  /// body out only then. Not in the Windows build, which performs.
  socketLoop,
  /// curl_easy_perform, its progress callback writing out and checking the
  /// browser; no read-ahead, as perform's own wait would miss bytes OpenSSL holds.
  perform,
};

#ifdef _WIN32
/// Windows' libcurl runs on Schannel, without read-ahead to take.
inline constexpr relayDrive platformDrive = relayDrive::perform;
#else
/// Where libcurl runs on OpenSSL, its read-ahead saves system calls.
inline constexpr relayDrive platformDrive = relayDrive::socketLoop;
#endif

/// The relay's settings. The program keeps the defaults; tests choose Drive
/// to run both ways on one system.
struct relaySettings {
  relayDrive Drive = platformDrive;
  /// libcurl's receive buffer: the most one read hands the relay.
  long CopyBuffer = 128 * 1024;
  /// Body bytes gathered before a write to the browser: a system call per
  /// 256 KiB instead of one per TLS record of 16 KiB.
  std::size_t GatherBytes = 256 * 1024;
  /// What OpenSSL asks the socket for at once: four records of 16 KiB and
  /// their framing, where eight calls would fetch them otherwise (each
  /// record's header, then its body).
  std::size_t ReadAheadBytes = 4 * (16 * 1024 + 512);
  /// How often a relay asks whether the browser is still there (the socket
  /// loop also watches for its hang-up); also the socket loop's longest wait.
  std::chrono::milliseconds BrowserCheck{200};
};

}  // namespace reelkite
