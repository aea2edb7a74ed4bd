// The benchmark, in up to three parts chosen with --parts:
//   relay: the relay against its peers, in one run, interleaved round by
//   round: the program relaying a file from a fake video server (Debian's
//   nginx, TLS 1.3 with h2 and HTTP/1.1, on a core of its own), a second
//   nginx doing the same job, and a direct TLS download of the same file.
//   Throughput, CPU per GiB (the relay's, the downloading browser's on the
//   same core, the video server's on its own), memory over idle, and a batch
//   of parallel downloads;
//   paste: the wait for a pasted link over a link of 50 and 200 ms round
//   trips, first after start, later, after an idle spell and after silent
//   drops; and, as root, below TCP: pastes over long round trips and loss,
//   downloads whose browser pauses on a lossy link, and pastes during
//   downloads that fill a line with a deep queue (bench/paste.h);
//   startup: the start-up time to the banner.
//
//   reelkite_bench [--parts relay,paste,startup]
//                  [--size-mib 1024] [--rounds 7] [--batches 3] [--parallel 20]
//                  [--batch-mib 16] [--compare OTHER_TESTSERVER]
//                  [--round-trips-ms 50,200] [--cases first,later,idle,drop,drop30,bad,paused,loaded]
//                  [--fronts h2,http1.1] [--first-pastes 5] [--later-pastes 7] [--idle-s 125]
//                  [--drop-pastes 3] [--paste-program ANOTHER_TESTSERVER]
//                  [--paste-compare ANOTHER_TESTSERVER] [--bad-links 2500/0,1200/2,300/7] [--bad-pastes 10]
//                  [--paused-link 300/5] [--paused-downloads 4] [--paused-mib 16] [--pause-s 90]
//                  [--loaded-links 20/40/200,20/40/1000,20/100/200,20/100/1000] [--loaded-pastes 5]
//                  [--loaded-s 20]

#include <curl/curl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/paste.h"
#include "bench/peers.h"
#include "bench/transfer.h"
#include "http/text.h"
#include "tests/fake/certificate.h"
#include "tests/support/app_server.h"
#include "tests/support/http_client.h"
#include "tests/support/nginx.h"
#include "tests/support/proc_stats.h"
#include "tests/support/process.h"

namespace {

using namespace reelkite;
using namespace reelkite::bench;
using clock_type = std::chrono::steady_clock;

constexpr double mibBytes = 1024.0 * 1024.0;
const std::string videoHost = "upos-sz-mirrorcos.bilivideo.com";

double seconds(clock_type::duration d) { return std::chrono::duration<double>(d).count(); }

double perGib(double cpuSeconds, std::uint64_t bytes) {
  return cpuSeconds * 1024 * mibBytes / static_cast<double>(bytes);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

/// "median [min-max]" of the values, each written with the format.
std::string spread(const std::vector<double>& v, const char* format) {
  if (v.empty()) return "-";
  char text[96];
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  const std::string f = std::string(format) + " [" + format + "-" + format + "]";
  std::snprintf(text, sizeof text, f.c_str(), median(v), *lo, *hi);
  return text;
}

/// CPU sets: the last CPU for the video server, the others for everyone
/// else. On a single CPU nothing is pinned.
struct cpuPlan {
  cpu_set_t Video;
  cpu_set_t Rest;
  bool Pinned = false;
  std::string text;

  cpuPlan() {
    cpu_set_t all;
    CPU_ZERO(&all);
    sched_getaffinity(0, sizeof all, &all);
    CPU_ZERO(&Video);
    Rest = all;
    int last = -1;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &all)) last = c;
    }
    if (CPU_COUNT(&all) < 2) {
      text = "one CPU: nothing pinned";
      return;
    }
    CPU_SET(last, &Video);
    CPU_CLR(last, &Rest);
    Pinned = true;
    text = "video server on CPU " + std::to_string(last) + ", the relays and the downloads on the other " +
           std::to_string(CPU_COUNT(&Rest));
  }
  // Children inherit the affinity of the moment they are started.
  void enter(const cpu_set_t& set) const {
    if (Pinned) sched_setaffinity(0, sizeof set, &set);
  }
};

/// One party of the benchmark: a relay process, or the direct download (no process).
struct peer {
  std::string Name;
  target Single;
  target Many;
  pid_t Pid = 0;
  std::vector<double> Rate = {};          // MiB/s per round
  std::vector<double> CpuPerGib = {};     // relays only
  std::vector<double> RssOverIdle = {};   // MiB after each round
  std::vector<double> AnonOverIdle = {};  // the part of it that is the process's own (not mapped files)
  std::vector<double> Batch = {};         // seconds per batch
  std::vector<double> BatchCpuPerGib = {};
  std::vector<double> BrowserCpuPerGib = {};  // the downloading client's, on the relays' core
  std::vector<double> VideoCpuPerGib = {};    // the video server's, on its own core
  std::vector<double> SharedCpuPerGib = {};   // the relay's and the browser's together
  double IdleRss = 0;
  double IdleAnon = 0;
  double PeakOverIdle = 0;
  double RssAfterBatches = 0;
};

/// The start-up time of the shipped program to its banner, printed.
void startup() {
  std::vector<double> startups;
  for (int i = 0; i < 5; ++i) {
    const auto start = clock_type::now();
    testing::childProcess shipped{{REELKITE_PROGRAM, "-no-browser"}};
    const auto line = shipped.readLine();
    startups.push_back(seconds(clock_type::now() - start));
    if (line) testing::request(testing::bannerPort(*line), "/api/quit");
    shipped.wait();
  }
  std::printf("\nstart-up to banner: %.1f ms median of 5\n", median(startups) * 1000);
}

/// A test server of the program against the video server, started now; its port, or 0.
std::uint16_t startProgram(std::unique_ptr<testing::childProcess>& child, const std::string& binary,
                           std::uint16_t videoPort, const std::string& bundle) {
  child = std::make_unique<testing::childProcess>(std::vector<std::string>{
      binary, "--service", std::to_string(videoPort), std::to_string(videoPort), bundle, "-no-browser"});
  const auto banner = child->readLine();
  return banner ? testing::bannerPort(*banner) : 0;
}

// Waits until a party has used no CPU for a quarter of a second (at most
// five seconds): done starting up, or done with the relays just finished.
void settle(pid_t pid) {
  for (int tries = 0; tries < 20; ++tries) {
    const double before = testing::cpuSeconds(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (testing::cpuSeconds(pid) == before) return;
  }
}

std::string fixed(double v, const char* format) {
  char text[32];
  std::snprintf(text, sizeof text, format, v);
  return text;
}

/// The relay against its peers, printed as a table; 0, or 1 when a party
/// did not start or a download failed.
int relayBenchmark(std::map<std::string, long>& opt, const std::string& compare) {
  const auto size = static_cast<std::uint64_t>(opt["--size-mib"]) * 1024 * 1024;
  const auto batchSize = static_cast<std::uint64_t>(opt["--batch-mib"]) * 1024 * 1024;
  const int rounds = static_cast<int>(opt["--rounds"]);
  const int batches = static_cast<int>(opt["--batches"]);
  const int parallel = static_cast<int>(opt["--parallel"]);
  try {
    const testing::scratchDir dir;
    const fake::testCertificates certificates = fake::makeTestCertificates();
    const std::string testCa = dir.write("ca.pem", certificates.CaPem);
    const std::string cert = dir.write("server.pem", certificates.ServerCertPem);
    const std::string key = dir.write("server.key", certificates.ServerKeyPem);
    const std::string bundle = caBundle(dir, certificates.CaPem);
    writeGeneratedFile(dir.path() + "/www/bench.mp4", size);
    writeGeneratedFile(dir.path() + "/www/batch.mp4", batchSize);

    const cpuPlan cpus;
    const std::uint16_t videoPort = testing::closedPort();
    cpus.enter(cpus.Video);
    const testing::nginxProcess video{dir, "video", videoServerConfig(videoPort, dir.path() + "/www", cert, key)};
    cpus.enter(cpus.Rest);
    const std::uint16_t peerPort = testing::closedPort();
    const testing::nginxProcess relayPeer{dir, "relay", relayPeerConfig(peerPort, videoPort, videoHost, bundle)};
    std::unique_ptr<testing::childProcess> server, parent;
    const std::uint16_t appPort = startProgram(server, REELKITE_TESTSERVER, videoPort, bundle);
    const std::uint16_t parentPort = compare.empty() ? 0 : startProgram(parent, compare, videoPort, bundle);
    if (!appPort || (!compare.empty() && !parentPort) || !testing::listening(videoPort) ||
        !testing::listening(peerPort)) {
      std::fprintf(stderr, "a server did not start (see %s)\n", dir.path().c_str());
      return 1;
    }

    const auto viaProgram = [](std::uint16_t port, const std::string& file) {
      const std::string address = "https://" + videoHost + "/" + file;
      return target{
          "http://127.0.0.1:" + std::to_string(port) + "/api/dl?u=" + formEncode(address) + "&name=" + file, {}, ""};
    };
    const auto viaNginx = [&](const std::string& file) {
      return target{"http://127.0.0.1:" + std::to_string(peerPort) + "/" + file, {}, ""};
    };
    const auto straight = [&](const std::string& file) {
      return target{"https://" + videoHost + "/" + file, {"::127.0.0.1:" + std::to_string(videoPort)}, testCa};
    };
    // The program first, nginx and the direct download last, so that the ratios can refer to them.
    std::vector<peer> peers;
    peers.push_back(
        {"reelkite relay", viaProgram(appPort, "bench.mp4"), viaProgram(appPort, "batch.mp4"), server->pid()});
    if (parent) {
      peers.push_back(
          {"--compare build", viaProgram(parentPort, "bench.mp4"), viaProgram(parentPort, "batch.mp4"), parent->pid()});
    }
    peers.push_back({"nginx as the relay", viaNginx("bench.mp4"), viaNginx("batch.mp4"), relayPeer.pid()});
    peers.push_back({"direct TLS download", straight("bench.mp4"), straight("batch.mp4"), 0});
    const std::size_t n = peers.size();
    peer& program = peers.front();

    // Idle means done with start-up: work a party does in the background
    // as it starts (parsing its trusted certificates, say) is not counted
    // against its relaying. The program opens its page in the browser as
    // it starts, and every download is asked for from that page: its idle
    // is with the page served and its heartbeat answered, as in use.
    for (const std::uint16_t port : {appPort, parentPort}) {
      if (port == 0) continue;
      testing::request(port, "/");
      testing::request(port, "/api/ping");
    }
    for (peer& p : peers) {
      if (!p.Pid) continue;
      settle(p.Pid);
      p.IdleRss = testing::statusField(p.Pid, "VmRSS") / 1024.0;
      p.IdleAnon = testing::statusField(p.Pid, "RssAnon") / 1024.0;
    }
    std::vector<std::vector<double>> rateVsProgram(n), batchVsProgram(n);
    for (int r = 0; r < rounds; ++r) {
      std::vector<double> rate(n);
      for (std::size_t k = 0; k < n; ++k) {
        peer& p = peers[(r + k) % n];  // each goes first in turn
        const double cpuBefore = p.Pid ? testing::cpuSeconds(p.Pid) : 0;
        const double browserBefore = testing::cpuSeconds(getpid());
        const double videoBefore = testing::cpuSeconds(video.pid());
        const double taken = fetchOne(p.Single, size);
        rate[(r + k) % n] = static_cast<double>(size) / mibBytes / taken;
        p.Rate.push_back(rate[(r + k) % n]);
        p.BrowserCpuPerGib.push_back(perGib(testing::cpuSeconds(getpid()) - browserBefore, size));
        p.VideoCpuPerGib.push_back(perGib(testing::cpuSeconds(video.pid()) - videoBefore, size));
        if (!p.Pid) {
          p.SharedCpuPerGib.push_back(p.BrowserCpuPerGib.back());
          continue;
        }
        settle(p.Pid);  // the relay may still be ending, and what it does then counts too
        p.CpuPerGib.push_back(perGib(testing::cpuSeconds(p.Pid) - cpuBefore, size));
        p.SharedCpuPerGib.push_back(p.CpuPerGib.back() + p.BrowserCpuPerGib.back());
        p.RssOverIdle.push_back(testing::statusField(p.Pid, "VmRSS") / 1024.0 - p.IdleRss);
        p.AnonOverIdle.push_back(testing::statusField(p.Pid, "RssAnon") / 1024.0 - p.IdleAnon);
      }
      std::string line = "round " + std::to_string(r + 1) + ":";
      for (std::size_t i = 0; i < n; ++i) {
        rateVsProgram[i].push_back(rate[0] / rate[i]);
        line += " " + fixed(rate[i], "%.0f");
      }
      std::fprintf(stderr, "%s MiB/s\n", line.c_str());
    }
    for (peer& p : peers) {
      if (p.Pid) p.PeakOverIdle = testing::statusField(p.Pid, "VmHWM") / 1024.0 - p.IdleRss;
    }
    for (int b = 0; b < batches; ++b) {
      std::vector<double> taken(n);
      for (std::size_t k = 0; k < n; ++k) {
        peer& p = peers[(b + k) % n];
        const double cpuBefore = p.Pid ? testing::cpuSeconds(p.Pid) : 0;
        taken[(b + k) % n] = fetchMany(p.Many, parallel, batchSize);
        p.Batch.push_back(taken[(b + k) % n]);
        if (p.Pid) {
          p.BatchCpuPerGib.push_back(
              perGib(testing::cpuSeconds(p.Pid) - cpuBefore, batchSize * static_cast<std::uint64_t>(parallel)));
        }
      }
      std::string line = "batch " + std::to_string(b + 1) + ":";
      for (std::size_t i = 0; i < n; ++i) {
        batchVsProgram[i].push_back(taken[0] / taken[i]);
        line += " " + fixed(taken[i], "%.2f");
      }
      std::fprintf(stderr, "%s s\n", line.c_str());
    }
    for (peer& p : peers) {
      if (p.Pid) settle(p.Pid);  // the relays' threads may still be ending
      if (p.Pid) p.RssAfterBatches = testing::statusField(p.Pid, "VmRSS") / 1024.0 - p.IdleRss;
    }
    testing::request(appPort, "/api/quit");
    if (parentPort) testing::request(parentPort, "/api/quit");

    std::printf("relay benchmark: %ld MiB x %d rounds, %d batches of %d x %ld MiB; %s\n", opt["--size-mib"], rounds,
                batches, parallel, opt["--batch-mib"], cpus.text.c_str());
    std::printf("each figure: median [min-max]; a ratio is the program's figure over the column's, per round\n\n");
    const auto row = [&](const std::string& name, const auto& cell) {
      std::string line = name;
      line.resize(36, ' ');
      for (const peer& p : peers) {
        std::string text = cell(p);
        text.resize(std::max<std::size_t>(text.size() + 1, 24), ' ');
        line += text;
      }
      std::printf("%s\n", line.c_str());
    };
    const auto index = [&](const peer& p) { return static_cast<std::size_t>(&p - peers.data()); };
    const auto relayOnly = [](const peer& p, std::string text) { return p.Pid ? text : std::string{"-"}; };
    row("figure", [](const peer& p) { return p.Name; });
    row("one stream, MiB/s", [](const peer& p) { return spread(p.Rate, "%.0f"); });
    row("  throughput ratio",
        [&](const peer& p) { return &p == &program ? "" : spread(rateVsProgram[index(p)], "%.2f"); });
    row("CPU seconds per GiB relayed", [&](const peer& p) { return relayOnly(p, spread(p.CpuPerGib, "%.2f")); });
    row("  CPU ratio", [&](const peer& p) {
      return &p == &program || !p.Pid ? std::string{} : fixed(median(program.CpuPerGib) / median(p.CpuPerGib), "%.2f");
    });
    // A relay and the browser downloading from it share one core, where the
    // direct download has it to itself: their sum is what a GiB costs that
    // core, and it bounds the throughput while the core is the bottleneck.
    row("  the browser's, on the same core", [](const peer& p) { return spread(p.BrowserCpuPerGib, "%.2f"); });
    row("  that core's, relay and browser", [](const peer& p) { return spread(p.SharedCpuPerGib, "%.2f"); });
    row("  the video server's, on its own", [](const peer& p) { return spread(p.VideoCpuPerGib, "%.2f"); });
    row("RSS idle (program: page open), MiB", [&](const peer& p) { return relayOnly(p, fixed(p.IdleRss, "%.1f")); });
    row("RSS over idle after a stream, MiB",
        [&](const peer& p) { return relayOnly(p, spread(p.RssOverIdle, "%.2f")); });
    // The rest is library code paged in on first use: file pages, shared
    // with every process that maps the same library.
    row("  of it anonymous memory, MiB", [&](const peer& p) { return relayOnly(p, spread(p.AnonOverIdle, "%.2f")); });
    row("peak RSS over idle, streams, MiB", [&](const peer& p) { return relayOnly(p, fixed(p.PeakOverIdle, "%.2f")); });
    row("batch of " + std::to_string(parallel) + ", seconds", [](const peer& p) { return spread(p.Batch, "%.2f"); });
    row("  batch time ratio",
        [&](const peer& p) { return &p == &program ? "" : spread(batchVsProgram[index(p)], "%.2f"); });
    row("CPU seconds per GiB in batches",
        [&](const peer& p) { return relayOnly(p, spread(p.BatchCpuPerGib, "%.2f")); });
    row("RSS over idle after batches, MiB",
        [&](const peer& p) { return relayOnly(p, fixed(p.RssAfterBatches, "%.2f")); });
    std::fflush(stdout);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

/// "300/5": a round trip in ms and a loss in percent.
bench::badLink linkOf(const std::string& text) {
  const std::size_t slash = text.find('/');
  return {std::stol(text.substr(0, slash)), slash == std::string::npos ? 0 : std::stod(text.substr(slash + 1))};
}

/// "20/40/1000", Mbit/s, base round trip and queue in ms, then any of
/// "+bbr", "+jitter20", "+loss1", "+moving", "+x4".
bench::loadedLink loadedOf(const std::string& text) {
  bench::loadedLink out;
  out.Text = text;
  std::size_t plus = text.find('+');
  const std::string shape = text.substr(0, plus);
  const std::size_t first = shape.find('/');
  const std::size_t second = shape.find('/', first + 1);
  if (first == std::string::npos || second == std::string::npos) throw std::invalid_argument("loaded link " + text);
  out.Mbits = std::stod(shape.substr(0, first));
  out.RoundTripMs = std::stol(shape.substr(first + 1, second - first - 1));
  out.QueueMs = std::stol(shape.substr(second + 1));
  while (plus != std::string::npos) {
    const std::size_t end = text.find('+', plus + 1);
    const std::string extra = text.substr(plus + 1, end == std::string::npos ? std::string::npos : end - plus - 1);
    if (extra == "bbr" || extra == "cubic" || extra == "reno") {
      out.Congestion = extra;
    } else if (extra == "moving") {
      out.Moving = true;
    } else if (extra.starts_with("jitter")) {
      out.JitterMs = std::stol(extra.substr(6));
    } else if (extra.starts_with("loss")) {
      out.LossPercent = std::stod(extra.substr(4));
    } else if (extra.starts_with("x")) {
      out.Downloads = std::stoi(extra.substr(1));
    } else {
      throw std::invalid_argument("loaded link " + text + ": " + extra);
    }
    plus = end;
  }
  return out;
}

/// The items of a comma-separated list, empty ones left out.
std::vector<std::string> listOf(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    if (comma > at) out.push_back(text.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, long> opt = {
      {"--size-mib", 1024},      {"--rounds", 7},       {"--batches", 3},  {"--parallel", 20},   {"--batch-mib", 16},
      {"--first-pastes", 5},     {"--later-pastes", 7}, {"--idle-s", 125}, {"--drop-pastes", 3}, {"--bad-pastes", 10},
      {"--paused-downloads", 4}, {"--paused-mib", 16},  {"--pause-s", 90},  {"--loaded-pastes", 5},
      {"--loaded-s", 20}};
  std::map<std::string, std::string> lists = {{"--parts", "relay,paste,startup"},
                                              {"--round-trips-ms", "50,200"},
                                              {"--cases", "first,later,idle,drop,drop30,bad,paused,loaded"},
                                              {"--fronts", "h2,http1.1"},
                                              {"--compare", ""},
                                              {"--paste-program", REELKITE_TESTSERVER},
                                              {"--paste-compare", ""},
                                              {"--bad-links", "2500/0,1200/2,300/7"},
                                              {"--paused-link", "300/5"},
                                              {"--loaded-links", "20/40/200,20/40/1000,20/100/200,20/100/1000"}};
  for (int i = 1; i + 1 < argc; i += 2) {
    if (lists.count(argv[i])) {
      lists[argv[i]] = argv[i + 1];
    } else if (opt.count(argv[i])) {
      opt[argv[i]] = std::stol(argv[i + 1]);
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  const std::vector<std::string> parts = listOf(lists["--parts"]);
  const auto part = [&parts](const char* name) { return std::find(parts.begin(), parts.end(), name) != parts.end(); };
  curl_global_init(CURL_GLOBAL_DEFAULT);

  int status = 0;
  if (part("relay")) status = relayBenchmark(opt, lists["--compare"]);
  if (part("paste")) {
    pasteOptions paste;
    paste.Program = lists["--paste-program"];
    for (const std::string& ms : listOf(lists["--round-trips-ms"])) paste.RoundTripsMs.push_back(std::stol(ms));
    paste.Cases = listOf(lists["--cases"]);
    paste.Fronts = listOf(lists["--fronts"]);
    paste.FirstPastes = static_cast<int>(opt["--first-pastes"]);
    paste.LaterPastes = static_cast<int>(opt["--later-pastes"]);
    paste.IdleSpell = std::chrono::seconds(opt["--idle-s"]);
    paste.DropPastes = static_cast<int>(opt["--drop-pastes"]);
    paste.Compare = lists["--paste-compare"];
    for (const std::string& link : listOf(lists["--bad-links"])) paste.BadLinks.push_back(linkOf(link));
    paste.BadPastes = static_cast<int>(opt["--bad-pastes"]);
    paste.PausedLink = linkOf(lists["--paused-link"]);
    paste.PausedDownloads = static_cast<int>(opt["--paused-downloads"]);
    paste.PausedMib = static_cast<std::uint64_t>(opt["--paused-mib"]);
    paste.Pause = std::chrono::seconds(opt["--pause-s"]);
    for (const std::string& link : listOf(lists["--loaded-links"])) paste.LoadedLinks.push_back(loadedOf(link));
    paste.LoadedPastes = static_cast<int>(opt["--loaded-pastes"]);
    paste.LoadedSettle = std::chrono::seconds(opt["--loaded-s"]);
    if (!runPasteBenchmark(paste)) status = 1;
  }
  if (part("startup")) startup();
  return status;
}
