#include "tests/support/proc_stats.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace reelkite::testing {

namespace {

std::string procFile(pid_t pid, const std::string& name) {
  return (pid == 0 ? std::string{"/proc/self/"} : "/proc/" + std::to_string(pid) + "/") + name;
}

/// The fields of a /proc/<pid>/stat line after the command name (which may
/// hold blanks), from the state on: field 3 of the line is element 0. Empty
/// when the file cannot be read.
std::vector<std::string> statFields(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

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

long statusField(pid_t pid, const std::string& name) {
  std::ifstream in(procFile(pid, "status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

int threadCount(pid_t pid) {
  const long threads = statusField(pid, "Threads");
  if (threads < 0) throw std::runtime_error("no Threads line in " + procFile(pid, "status"));
  return static_cast<int>(threads);
}

double cpuSeconds(pid_t pid) {
  const auto fields = statFields(procFile(pid, "stat"));
  // utime and stime, fields 14 and 15 of the line, in clock ticks.
  if (fields.size() < 13) throw std::runtime_error("no CPU times in " + procFile(pid, "stat"));
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> children;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) throw std::runtime_error("cannot list /proc");
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The parent is field 4 of the line; a process gone since the listing has none.
    const auto fields = statFields("/proc/" + name + "/stat");
    if (!fields.empty() && std::stol(fields[1]) == pid) children.push_back(static_cast<pid_t>(std::stol(name)));
  }
  ::closedir(dir);
  return children;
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
