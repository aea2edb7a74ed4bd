/*
 * Spawns a program with its standard output and error on pipes, and collects its output and exit
 * status. Line reads and the final read of standard output share a buffer of bytes already taken
 * from the pipe, so they can be mixed without losing output. The exit status is collected once and
 * remembered, and waiting, the running check and the destructor all go through that one step. The
 * reads to the end block until the pipe's write ends are closed, so they suit a child that is
 * about to finish.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <thread>

#include "tests/support/wait.h"

extern char** environ;

namespace reelkite::testing {

childProcess::childProcess(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
  int out[2];
  int err[2];
  if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A child that reads its standard input sees end of file at once instead of sharing the test's
  // input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The environment with extraEnv's names replaced.
  std::vector<std::string> envText = extraEnv;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    // The name keeps its equals sign, so "PATH=" replaces PATH but leaves a variable such as
    // PATHEXT alone.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    const bool replaced =
        std::any_of(extraEnv.begin(), extraEnv.end(), [&](const std::string& x) { return x.rfind(name, 0) == 0; });
    if (!replaced) envText.push_back(entry);
  }
  std::vector<char*> env;
  // Pointers are taken only after envText is complete, since growing the vector could move the
  // strings.
  for (std::string& e : envText) env.push_back(e.data());
  env.push_back(nullptr);
  // posix_spawn does not search PATH, so args[0] must be a path to the program.
  const int rc = posix_spawn(&Pid, argv[0], &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent gives up its write ends; while it held them, reading would never reach end of file.
  close(out[1]);
  close(err[1]);
  Out = out[0];
  Err = err[0];
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
}

childProcess::~childProcess() {
  // running() also reaps a child that has ended, so the signal goes only to a process whose pid is
  // still held. The waitpid after it leaves no zombie.
  if (running()) {
    kill(Pid, SIGKILL);
    waitpid(Pid, nullptr, 0);
  }
  close(Out);
  close(Err);
}

std::optional<std::string> childProcess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // One read can bring several lines: from "a\nb\n" this returns "a" and leaves "b\n" for the
    // next call, which then needs no read.
    if (const std::size_t nl = Pending.find('\n'); nl != std::string::npos) {
      std::string line = Pending.substr(0, nl);
      Pending.erase(0, nl + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{Out, POLLIN, 0};
    // A timeout and an interrupted poll both go round again, where the time left is worked out
    // anew.
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(Out, buffer, sizeof buffer);
    // Text without a final line feed stays in Pending, where readAllStdout can still fetch it.
    if (n <= 0) return std::nullopt;
    Pending.append(buffer, static_cast<std::size_t>(n));
  }
}

namespace {
// Reads until end of file, retrying after a signal; another read error ends it with what has
// arrived so far.
std::string drain(int fd) {
  std::string all;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      all.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return all;
    }
  }
}
}  // namespace

std::string childProcess::readAllStderr() { return drain(Err); }

std::string childProcess::readAllStdout() {
  // Bytes that readLine took from the pipe but did not return are older than what is still in it,
  // so they come first.
  std::string all = std::move(Pending);
  Pending.clear();
  return all + drain(Out);
}

bool childProcess::reaped() {
  // A child can be waited for only once, so later calls answer from the stored status.
  if (Status) return true;
  int status;
  if (waitpid(Pid, &status, WNOHANG) != Pid) return false;
  // A child ended by a signal gets 128 plus its number, as in a shell: SIGKILL, 9, gives 137.
  Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

std::optional<int> childProcess::wait(std::chrono::milliseconds timeout) {
  if (!waitFor([this] { return reaped(); }, timeout)) return std::nullopt;
  return Status;
}

bool childProcess::running() { return !reaped(); }

unsigned short bannerPort(const std::string& line) {
  const std::string prefix = "Reelkite 已启动： http://127.0.0.1:";
  if (line.rfind(prefix, 0) != 0) return 0;
  // stoi stops at the first character that is not a digit, so text after the port does no harm; a
  // line with no number there makes it throw.
  return static_cast<unsigned short>(std::stoi(line.substr(prefix.size())));
}

}  // namespace reelkite::testing
