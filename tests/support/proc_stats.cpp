#include "tests/support/proc_stats.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

namespace reelkite::testing {

namespace {

/// The inode of a "socket:[12345]" link, or 0.
unsigned long socketInode(const std::string& link) {
  static const std::string prefix = "socket:[";
  if (link.rfind(prefix, 0) != 0 || link.back() != ']') return 0;
  return std::stoul(link.substr(prefix.size(), link.size() - prefix.size() - 1));
}

/// "0100007F:1F90" -> 0x1F90.
std::uint16_t portOf(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return 0;
  return static_cast<std::uint16_t>(std::stoul(address.substr(colon + 1), nullptr, 16));
}

/// Every socket of a /proc/net/tcp table by inode. Columns: sl local rem st
/// tx:rx tr:when retrnsmt uid timeout inode ...
void readTable(const char* path, std::map<unsigned long, tcpSocket>& out) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    if (inode == 0) continue;  // no longer any process's (TIME_WAIT and the like)
    out[inode] = tcpSocket{portOf(local), portOf(remote), state == "0A"};
  }
}

}  // namespace

int threadCount(pid_t pid) {
  const std::string path = pid == 0 ? "/proc/self/status" : "/proc/" + std::to_string(pid) + "/status";
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  throw std::runtime_error("no Threads line in " + path);
}

openDescriptors descriptors() {
  openDescriptors out;
  std::vector<unsigned long> sockets;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) throw std::runtime_error("cannot list /proc/self/fd");
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || std::stoi(name) == own) continue;
    ++out.Count;
    char link[256];
    const ssize_t n = ::readlink(("/proc/self/fd/" + name).c_str(), link, sizeof link - 1);
    if (n <= 0) continue;  // closed since it was listed
    if (const unsigned long inode = socketInode(std::string(link, static_cast<std::size_t>(n)))) {
      sockets.push_back(inode);
    }
  }
  ::closedir(dir);

  std::map<unsigned long, tcpSocket> table;
  readTable("/proc/self/net/tcp", table);
  readTable("/proc/self/net/tcp6", table);
  for (const unsigned long inode : sockets) {
    if (const auto found = table.find(inode); found != table.end()) out.Tcp.push_back(found->second);
  }
  return out;
}

}  // namespace reelkite::testing
