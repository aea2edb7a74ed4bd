#pragma once
// The relay's settings, all in one place. How they fit together: OpenSSL
// fetches ReadAheadBytes per system call, libcurl hands
// the relay up to CopyBuffer bytes per read, and the relay gathers body bytes
// up to GatherBytes before one write to the browser, so each stage takes at
// least what the one before gives at once. BrowserCheck has nothing to do
// with the sizes: it bounds how long a browser that went away while the
// video server is quiet goes unnoticed.

#include <chrono>
#include <cstddef>

namespace reelkite {

/// The relay's settings. The program keeps the defaults.
struct relaySettings {
  /// libcurl's receive buffer: the most one read hands the relay.
  long CopyBuffer = 128 * 1024;
  /// Body bytes gathered before a write to the browser: a system call per
  /// 256 KiB instead of one per TLS record of 16 KiB.
  std::size_t GatherBytes = 256 * 1024;
  /// What OpenSSL asks the socket for at once: four records of 16 KiB and
  /// their framing, where eight calls would fetch them otherwise (each
  /// record's header, then its body).
  std::size_t ReadAheadBytes = 4 * (16 * 1024 + 512);
  /// How often a relay asks whether the browser is still there (where the
  /// system tells a hang-up apart, the loop also watches for it); also the
  /// loop's longest wait.
  std::chrono::milliseconds BrowserCheck{200};
  /// Whether the upstream connection's receive window is held to what the
  /// path needs (relay/window.h); false leaves it to the system's tuning,
  /// as a system without the bound does, so the download fills the line's
  /// queue behind a sender that reacts only to loss.
  bool BoundWindow = true;
};

}  // namespace reelkite
