#pragma once
// What this process holds right now, as Linux's /proc shows it: live
// threads, open descriptors and which of them are TCP sockets on which ports.

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace reelkite::testing {

/// One TCP socket among this process's descriptors.
struct tcpSocket {
  std::uint16_t LocalPort = 0;
  std::uint16_t RemotePort = 0;
  bool Listening = false;
};

struct openDescriptors {
  int Count = 0;               // every open descriptor
  std::vector<tcpSocket> Tcp;  // those that are TCP sockets (IPv4 or IPv6)
};

/// The "Threads:" line of /proc/<pid>/status (this process's by default):
/// threads still running.
int threadCount(pid_t pid = 0);

/// The descriptors in /proc/self/fd (the one used to list them left out),
/// with the TCP sockets among them found through /proc/self/net/tcp{,6}.
/// A snapshot: sockets opened or closed while it is taken may be missed.
openDescriptors descriptors();

}  // namespace reelkite::testing
