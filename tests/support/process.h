#pragma once
// Runs a program of ours as a child process and reads what it prints.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace reelkite::testing {

class childProcess {
 public:
  /// Starts args[0] with the arguments; extraEnv entries ("NAME=value") are
  /// added to the environment. Standard output and error are piped.
  explicit childProcess(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {});
  ~childProcess();  // kills the child if it still runs
  childProcess(const childProcess&) = delete;
  childProcess& operator=(const childProcess&) = delete;

  /// The next line of standard output without its line feed; nullopt on end
  /// of output or after the timeout.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  /// All of standard error once the child has closed it.
  std::string readAllStderr();
  /// All of standard output that remains once the child has closed it.
  std::string readAllStdout();
  /// The exit status, or nullopt if the child has not ended within the timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  /// Whether the child is still running (without waiting).
  bool running();

  pid_t pid() const { return Pid; }

 private:
  /// Collects the exit status if the child has ended; whether it has.
  bool reaped();

  pid_t Pid = -1;
  int Out = -1;
  int Err = -1;
  std::string Pending;
  std::optional<int> Status;
};

/// The port of a banner line "Reelkite 已启动： http://127.0.0.1:<port>", or 0.
unsigned short bannerPort(const std::string& line);

}  // namespace reelkite::testing
