// The programs from outside: options, banner, port, browser launch, quit and
// the idle exit, each in a process of its own.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <poll.h>
#include <sys/resource.h>
#include <csignal>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "http/server.h"
#include "tests/fake/fixtures.h"
#include "tests/support/http_client.h"
#include "tests/support/proc_stats.h"
#include "tests/support/process.h"
#include "tests/support/senders.h"
#include "tests/support/wait.h"

namespace reelkite {
namespace {

using namespace std::chrono_literals;
using testing::bannerPort;
using testing::childProcess;

const std::string program = REELKITE_PROGRAM;
const std::string testServer = REELKITE_TESTSERVER;
const std::string usage = "Usage of " + program + ":\n  -no-browser\n    \t不自动打开浏览器\n";

/// How long a test waits for something that must happen; only a fault takes this long.
constexpr auto patience = 60s;

std::string readAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Program, HelpAndBadOptionsEndBeforeAnythingOpens) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"-h"}, 0, usage},
      {{"--help"}, 0, usage},
      {{"-x"}, 2, "flag provided but not defined: -x\n" + usage},
      {{"-no-browser=maybe"}, 2, "invalid boolean value \"maybe\" for -no-browser: parse error\n" + usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    std::vector<std::string> args = {program};
    args.insert(args.end(), c.args.begin(), c.args.end());
    childProcess child{args};
    EXPECT_EQ(c.status, child.wait());
    EXPECT_EQ(c.err, child.readAllStderr());
    EXPECT_EQ("", child.readAllStdout());
  }
}

TEST(Program, StartsOnAnotherPortWhen8787IsTakenAndQuits) {
  // Hold 8787 if we can; if something else holds it the program must fall back all the same.
  boost::asio::io_context io;
  std::optional<boost::asio::ip::tcp::acceptor> holder;
  try {
    holder.emplace(listen(io, "127.0.0.1", 8787));
  } catch (const std::exception&) {
  }
  childProcess child{{program, "-no-browser"}};
  const auto banner = child.readLine();
  ASSERT_TRUE(banner);
  const auto port = bannerPort(*banner);
  ASSERT_NE(0, port) << *banner;
  EXPECT_NE(8787, port);
  EXPECT_EQ("关闭浏览器页面或按 Ctrl+C 即可退出。", child.readLine());

  EXPECT_EQ(200u, testing::request(port, "/").Status);
  const auto quit = testing::request(port, "/api/quit");
  EXPECT_EQ(204u, quit.Status);  // the reply arrives before the process ends
  EXPECT_EQ(0, child.wait());
  EXPECT_EQ("", child.readAllStdout());
  EXPECT_EQ("", child.readAllStderr());
}

TEST(Program, QuitsOnlyForThePageTheAddressBarAndTools) {
  {
    // A quit ends the program 200 ms after its reply, without a word; the
    // idle limit is far longer, and its end is told. Whatever the refused
    // quits, the program lives on until the watchdog ends it.
    childProcess child{{testServer, "--idle-period-ms", "50", "--idle-limit-ms", "3000", "-no-browser"}};
    const auto banner = child.readLine();
    ASSERT_TRUE(banner);
    const auto port = bannerPort(*banner);
    child.readLine();
    for (const testing::sender& s : testing::senders()) {
      if (s.Admitted) continue;
      SCOPED_TRACE(s.Name);
      EXPECT_EQ(403u, testing::request(port, "/api/quit", s.fields()).Status);
    }
    EXPECT_EQ("页面已关闭，程序退出。", child.readLine(patience));
    EXPECT_EQ(0, child.wait(patience));
  }
  for (const testing::sender& s : testing::senders()) {
    if (!s.Admitted) continue;
    SCOPED_TRACE(s.Name);
    childProcess child{{testServer, "-no-browser"}};
    const auto banner = child.readLine();
    ASSERT_TRUE(banner);
    child.readLine();
    EXPECT_EQ(204u, testing::request(bannerPort(*banner), "/api/quit", s.fields()).Status);
    EXPECT_EQ(0, child.wait(patience));
    EXPECT_EQ("", child.readAllStdout());  // ended by the quit, not by the watchdog
  }
}

TEST(Program, OpensTheBrowserUnlessTold) {
  const auto dir = std::filesystem::temp_directory_path() / ("reelkite-launcher-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto log = dir / "opened";
  {
    std::ofstream script(dir / "xdg-open");
    script << "#!/bin/sh\necho \"$@\" >> '" << log.string() << "'\n";
  }
  std::filesystem::permissions(dir / "xdg-open", std::filesystem::perms::owner_all);
  const std::string path = "PATH=" + dir.string() + ":/usr/bin:/bin";

  struct Case {
    std::vector<std::string> args;
    bool opens;
  };
  const Case cases[] = {
      {{"-no-browser"}, false},
      {{}, true},
      {{"-no-browser=false"}, true},
      {{"extra", "-no-browser"}, true},  // options stop at "extra"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::filesystem::remove(log);
    std::vector<std::string> args = {program};
    args.insert(args.end(), c.args.begin(), c.args.end());
    childProcess child{args, {path}};
    const auto banner = child.readLine();
    ASSERT_TRUE(banner);
    const std::string address = banner->substr(banner->find("http://"));
    const auto port = bannerPort(*banner);
    // The program serves only once the launch is behind it: from here a
    // launcher it started is its child until it has written and ended.
    EXPECT_EQ(204u, testing::request(port, "/api/ping").Status);
    if (c.opens) {
      // The launcher runs on its own; wait until it has written down what it was given.
      EXPECT_TRUE(testing::waitFor([&] { return readAll(log).ends_with("\n"); }, patience));
      std::ifstream in(log);
      std::string line;
      std::getline(in, line);
      EXPECT_EQ(address, line);
    } else {
      // No launcher running now, and none that has run: no record of one.
      EXPECT_EQ(std::vector<pid_t>{}, testing::childrenOf(child.pid()));
      EXPECT_FALSE(std::filesystem::exists(log));
    }
    EXPECT_EQ(204u, testing::request(port, "/api/quit").Status);
    EXPECT_EQ(0, child.wait());
  }
  std::filesystem::remove_all(dir);
}

TEST(Program, ALaunchedBrowserHoldsNothingOfTheProgram) {
  // A stand-in launcher that writes down the descriptors it was handed and
  // then lives on, as a browser a launcher starts may outlive the program.
  // The listing is taken by a shell of its own, so that no redirection of
  // the stand-in's shows in it.
  const auto dir = std::filesystem::temp_directory_path() / ("reelkite-inherited-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto script = dir / "xdg-open";
  const auto pidFile = dir / "pid";
  const auto listing = dir / "descriptors";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\n"
        << "echo $$ > '" << pidFile.string() << ".part' && mv '" << pidFile.string() << ".part' '" << pidFile.string()
        << "'\n"
        << "sh -c \"ls -l /proc/$$/fd > '" << listing.string() << ".part'\"\n"
        << "mv '" << listing.string() << ".part' '" << listing.string() << "'\n"
        << "exec sleep 600\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const auto standInPid = [pidFile] {
    pid_t pid = 0;
    std::ifstream(pidFile) >> pid;
    return pid;
  };
  // The stand-in ends with the test, however the test ends.
  struct ending {
    decltype(standInPid) Pid;
    std::filesystem::path Dir;
    ~ending() {
      if (const pid_t pid = Pid(); pid > 0) kill(pid, SIGKILL);
      std::filesystem::remove_all(Dir);
    }
  } const standIn{standInPid, dir};

  // 8787 held if we can, so that the program listens on a port of the
  // system's choosing, which no other test's program takes in the moment
  // between its quit and the test's listening there.
  boost::asio::io_context io;
  std::optional<boost::asio::ip::tcp::acceptor> holder;
  try {
    holder.emplace(listen(io, "127.0.0.1", 8787));
  } catch (const std::exception&) {
  }
  childProcess child{{program}, {"PATH=" + dir.string() + ":/usr/bin:/bin"}};
  const auto banner = child.readLine();
  ASSERT_TRUE(banner);
  const auto port = bannerPort(*banner);
  ASSERT_TRUE(testing::waitFor([&] { return std::filesystem::exists(listing); }, patience));
  const pid_t launched = standInPid();  // written before the listing
  ASSERT_GT(launched, 0);

  // "lrwx------ 1 root root 64 Dec 16 23:15 3 -> socket:[5173]": the number
  // before the arrow, what it is after it.
  std::map<int, std::string> handed;
  std::istringstream lines{readAll(listing)};
  for (std::string line; std::getline(lines, line);) {
    const std::size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const std::size_t number = line.rfind(' ', arrow - 1) + 1;
    handed[std::stoi(line.substr(number, arrow - number))] = line.substr(arrow + 4);
  }
  for (const int fd : {0, 1, 2}) EXPECT_EQ("/dev/null", handed[fd]) << "descriptor " << fd;
  // Above 2 the stand-in's shell holds its script, and nothing else may be there.
  std::vector<std::string> inherited;
  for (const auto& [fd, what] : handed) {
    if (fd > 2 && what != std::filesystem::canonical(script).string()) {
      inherited.push_back(std::to_string(fd) + " -> " + what);
    }
  }
  EXPECT_EQ(std::vector<std::string>{}, inherited);

  // After a quit the stand-in lives on, and the port is free at once.
  EXPECT_EQ(204u, testing::request(port, "/api/quit").Status);
  EXPECT_EQ(0, child.wait());
  EXPECT_EQ(0, kill(launched, 0)) << "the stand-in has ended";
  EXPECT_NO_THROW(listen(io, "127.0.0.1", port));
}

TEST(Program, EndsItselfWhenIdleButNotDuringADownload) {
  // The limit is above one second: the ping clock keeps whole seconds only.
  childProcess child{{testServer, "--idle-period-ms", "50", "--idle-limit-ms", "1500", "-no-browser"}};
  const auto banner = child.readLine();
  ASSERT_TRUE(banner);
  const auto port = bannerPort(*banner);
  child.readLine();

  // A download that takes seconds: the process stays while it runs. A relay
  // that still waits for the video server does not count yet, so the test
  // keeps pinging until the reply has begun.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket browser{io};
  browser.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  const std::string get = "GET /api/dl?u=https%3A%2F%2Fslow.bilivideo.com%2Fv.mp4 HTTP/1.1\r\nHost: localhost\r\n\r\n";
  boost::asio::write(browser, boost::asio::buffer(get));
  for (;;) {
    pollfd pfd{browser.native_handle(), POLLIN, 0};
    if (poll(&pfd, 1, 100) > 0) break;
    ASSERT_EQ(204u, testing::request(port, "/api/ping").Status);
  }
  // The body comes from slow.bilivideo.com a piece at a time, each after a
  // pause of the fake's: holding this many bytes, the browser is past the
  // idle limit since the last ping, whatever that ping's fraction of a
  // second, with the relay still running.
  const std::size_t pastTheLimit = fake::fixtureSlowPiece * (3s / fake::fixtureSlowPause + 1);
  std::string received;
  std::size_t headEnd = std::string::npos;
  while (headEnd == std::string::npos || received.size() - headEnd < pastTheLimit) {
    char buffer[64 * 1024];
    boost::system::error_code error;
    const std::size_t got = browser.read_some(boost::asio::buffer(buffer), error);
    ASSERT_FALSE(error) << error.message() << " after " << received.size() << " bytes";
    received.append(buffer, got);
    if (const auto end = received.find("\r\n\r\n"); headEnd == std::string::npos && end != std::string::npos) {
      headEnd = end + 4;
    }
  }
  EXPECT_NE(std::string::npos, received.find("200 OK"));
  EXPECT_LT(received.size() - headEnd, fake::fixtureVideoSize) << "the download ended";
  EXPECT_TRUE(child.running());

  // The browser goes away mid-download: no SIGPIPE ends the process, and once
  // the relay has ended the watchdog does.
  browser.close();
  EXPECT_EQ("页面已关闭，程序退出。", child.readLine(patience));
  EXPECT_EQ(0, child.wait(patience));
  EXPECT_EQ("", child.readAllStderr());
}

/// Whether every thread of the process has stopped (SIGSTOP).
bool allStopped(pid_t pid) {
  std::error_code error;
  std::filesystem::directory_iterator tasks{"/proc/" + std::to_string(pid) + "/task", error};
  if (error) return false;
  for (const auto& task : tasks) {
    // "tid (name) state ...": the state follows the last parenthesis.
    const std::string stat = readAll(task.path() / "stat");
    const std::size_t name = stat.rfind(')');
    if (name == std::string::npos || name + 2 >= stat.size() || stat[name + 2] != 'T') return false;
  }
  return true;
}

TEST(Program, LivesThroughASleepButNotThroughAClockSetForward) {
  // The shipped program with its own period and limit (10 s, 180 s), its
  // clocks moved by clock_shim.cpp while it is stopped. Ten minutes asleep
  // move the wall clock and CLOCK_BOOTTIME by as much and CLOCK_MONOTONIC
  // not at all; the wall clock set forward moves it alone. Only
  // CLOCK_BOOTTIME tells the two apart: a watchdog that read the wall clock
  // alone would end the sleeping one too, at its first tick after waking,
  // long before a background tab's ping 30 s later. The clock set's end
  // shows that the moved wall clock reaches the watchdog; the shim's log,
  // that a tick has seen the sleep before the ping comes.
  struct Case {
    std::string name;
    std::string shift;  // the shim's "WALL BOOT", in seconds
    bool lives;
  };
  const Case cases[] = {
      {"asleep 10 min", "600 600", true},
      {"the clock set 10 min forward", "600 0", false},
  };
  // A library preloaded comes before AddressSanitizer's runtime, which it
  // otherwise refuses to run after.
  const char* asanOptions = std::getenv("ASAN_OPTIONS");
  const std::string asan =
      std::string{"ASAN_OPTIONS="} + (asanOptions ? asanOptions : "") + ":verify_asan_link_order=0";
  const auto dir = std::filesystem::temp_directory_path() / ("reelkite-clocks-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  struct removal {
    std::filesystem::path Dir;
    ~removal() { std::filesystem::remove_all(Dir); }
  } const removed{dir};  // after the programs have ended

  // Side by side, so that the test takes the sleep's 30 s and no more.
  struct run {
    run(const Case& c, std::filesystem::path shift, const std::string& asan)
        : c(c),
          shift(std::move(shift)),
          child({program, "-no-browser"},
                {"LD_PRELOAD=" REELKITE_CLOCK_SHIM, "REELKITE_CLOCK_SHIFT=" + this->shift.string(), asan}) {}
    const Case& c;
    const std::filesystem::path shift;
    childProcess child;
    unsigned short port = 0;
  };
  std::list<run> runs;
  for (const Case& c : cases) {
    run& r = runs.emplace_back(c, dir / (std::to_string(runs.size()) + ".shift"), asan);
    const auto banner = r.child.readLine();
    ASSERT_TRUE(banner) << c.name << ": " << r.child.readAllStderr();
    r.port = bannerPort(*banner);
    r.child.readLine();
    ASSERT_EQ(204u, testing::request(r.port, "/api/ping").Status) << c.name;
  }
  for (run& r : runs) {
    ASSERT_EQ(0, kill(r.child.pid(), SIGSTOP));
    ASSERT_TRUE(testing::waitFor([&] { return allStopped(r.child.pid()); }, patience)) << r.c.name;
    { std::ofstream(r.shift.string() + ".part") << r.c.shift << '\n'; }
    std::filesystem::rename(r.shift.string() + ".part", r.shift);
    ASSERT_EQ(0, kill(r.child.pid(), SIGCONT));
  }
  const auto woken = std::chrono::steady_clock::now();

  for (run& r : runs) {
    SCOPED_TRACE(r.c.name);
    const auto ticked = r.shift.string() + ".read";
    if (r.c.lives) {
      ASSERT_TRUE(testing::waitFor([&] { return std::filesystem::exists(ticked); }, patience));
      std::this_thread::sleep_until(woken + 30s);
      ASSERT_TRUE(r.child.running()) << r.child.readAllStdout();
      EXPECT_EQ(204u, testing::request(r.port, "/api/ping").Status);
      EXPECT_EQ(204u, testing::request(r.port, "/api/quit").Status);
      EXPECT_EQ(0, r.child.wait(patience));
      EXPECT_EQ("", r.child.readAllStdout());  // ended by the quit, not by the watchdog
    } else {
      EXPECT_EQ("页面已关闭，程序退出。", r.child.readLine(patience));
      EXPECT_EQ(0, r.child.wait(patience));
    }
    EXPECT_EQ("", r.child.readAllStderr());
  }
}

TEST(Program, ServesThroughACrowdOfIdleConnections) {
  // Every idle connection holds a descriptor for as long as its client
  // likes, so 2,000 of them are more than the usual soft limit of 1,024
  // allows. Started under that limit, the program must raise its own.
  constexpr int crowd = 2000;
  rlimit own{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &own));
  if (own.rlim_max < crowd + 500) GTEST_SKIP() << "the hard open-file limit is only " << own.rlim_max;
  const rlimit lowered{1024, own.rlim_max};
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &lowered));  // the child inherits it
  childProcess child{{testServer, "-no-browser"}};
  const rlimit raised{own.rlim_max, own.rlim_max};
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));  // this process holds the crowd's other ends
  const auto banner = child.readLine();
  ASSERT_TRUE(banner);
  const auto port = bannerPort(*banner);
  child.readLine();
  // A program in use: its page served and pinged, a link resolved. The
  // connections that left open to the service stay for the next paste.
  ASSERT_EQ(200u, testing::request(port, "/").Status);
  ASSERT_EQ(204u, testing::request(port, "/api/ping").Status);
  ASSERT_EQ(200u, testing::request(port, "/api/parse?url=BV1Qx4y1c7Kp").Status);
  const int idleThreads = testing::threadCount(child.pid());

  boost::asio::io_context io;
  std::vector<boost::asio::ip::tcp::socket> held;
  held.reserve(crowd);
  for (int i = 0; i < crowd; ++i) {
    held.emplace_back(io).connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }

  // Connections are accepted in the order they came: a ping answered now
  // means the whole crowd was taken in, each waiting on a thread of its own.
  EXPECT_EQ(204u, testing::request(port, "/api/ping").Status);
  EXPECT_GE(testing::threadCount(child.pid()), crowd);
  const auto download = testing::request(port, "/api/dl?u=https%3A%2F%2Fcn-gd.bilivideo.com%2Fv.mp4&name=v.mp4");
  EXPECT_EQ(200u, download.Status);
  EXPECT_EQ(fake::generatedBytes(0, fake::fixtureVideoSize), download.Body);

  // When the crowd goes, so do its threads.
  for (auto& socket : held) socket.close();
  EXPECT_TRUE(testing::waitFor([&] { return testing::threadCount(child.pid()) <= idleThreads; }, 120s))
      << testing::threadCount(child.pid()) << " threads, " << idleThreads << " when idle";
  EXPECT_EQ(204u, testing::request(port, "/api/quit").Status);
  EXPECT_EQ(0, child.wait());
  EXPECT_EQ("", child.readAllStderr());  // never short of descriptors, so no accept was retried
}

}  // namespace
}  // namespace reelkite
