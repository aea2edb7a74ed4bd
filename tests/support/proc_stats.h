#pragma once
// What a process holds and has used right now, as Linux's /proc shows it:
// live threads, memory, CPU time, child processes, and this process's open
// descriptors with the TCP sockets among them and their ports.

#include <sys/types.h>

#include <cstdint>
#include <string>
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

/// A numeric field of /proc/<pid>/status (this process's for pid 0), such
/// as Threads, or VmRSS and VmHWM in KiB; -1 when there is no such field.
long statusField(pid_t pid, const std::string& name);

/// The "Threads:" line of /proc/<pid>/status (this process's by default):
/// threads still running.
int threadCount(pid_t pid = 0);

/// User plus system CPU seconds of a process so far.
double cpuSeconds(pid_t pid);

/// The processes whose parent is pid, those that have ended but are not yet
/// reaped included.
std::vector<pid_t> childrenOf(pid_t pid);

/// The descriptors in /proc/self/fd (the one used to list them left out),
/// with the TCP sockets among them found through /proc/self/net/tcp{,6}.
/// A snapshot: sockets opened or closed while it is taken may be missed.
openDescriptors descriptors();

}  // namespace reelkite::testing
