#include "bench/paste.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <thread>

#include "bench/peers.h"
#include "http/text.h"
#include "tests/fake/fake_service.h"
#include "tests/fake/fixtures.h"
#include "tests/support/http_client.h"
#include "tests/support/nginx.h"
#include "tests/support/packet_link.h"
#include "tests/support/process.h"
#include "tests/support/sockets.h"
#include "tests/support/tcp_link.h"
#include "tests/support/wait.h"
#include "tests/support/world.h"

namespace reelkite::bench {
namespace {

namespace support = reelkite::testing;
using clock_type = std::chrono::steady_clock;

/// The page's heartbeat (web/index.html).
constexpr std::chrono::seconds pingPeriod{10};
/// A pause between later pastes, as between a user's.
constexpr std::chrono::seconds betweenPastes{1};
const std::string pasted = std::string{fake::fixtureBvid};
const std::vector<std::int64_t> offered = {80, 64, 32, 16};

/// The play-URL answer at a quality, with the four qualities offered.
std::string playAnswer(std::int64_t quality) {
  using nlohmann::json;
  return json{{"code", 0},
              {"data",
               {{"quality", quality},
                {"accept_quality", offered},
                {"accept_description", {"超清", "高清", "清晰", "流畅"}},
                {"durl", {{{"url", "https://v.bilivideo.com/" + std::to_string(quality) + ".mp4"}, {"size", 1}}}}}}}
      .dump();
}

/// The loaded downloads' video: more than any line carries while it is measured.
constexpr std::uint64_t loadedSize = std::uint64_t{1} << 40;

/// Has the fake answer as the service does, the play-URL requests at each
/// quality, and the paused downloads' video with pausedSize bytes.
void answerAsTheService(fake::fakeService& service, std::uint64_t pausedSize) {
  service.respond([pausedSize](const fake::seenRequest& req) {
    fake::fakeReply r;
    if (req.Path == "/x/player/playurl") {
      r.Body = playAnswer(std::stoll(queryValue(req.Query, "qn")));
      return r;
    }
    if (req.Path == "/paused.mp4") {
      r.GeneratedSize = pausedSize;
      return r;
    }
    if (req.Path == "/loaded.mp4") {
      r.GeneratedSize = loadedSize;
      return r;
    }
    return fake::fixtureReply(req);
  });
}

/// The program as a browser has it open: started, its page loaded and
/// pinged at once, then pinged every ten seconds as the page does, until
/// it is closed and the program quits.
class openProgram {
 public:
  openProgram(const std::string& binary, std::uint16_t tlsPort, std::uint16_t plainPort, const std::string& caFile)
      : Child({binary, "--service", std::to_string(tlsPort), std::to_string(plainPort), caFile, "-no-browser"}) {
    const auto banner = Child.readLine();
    Port = banner ? support::bannerPort(*banner) : 0;
    if (!Port) throw std::runtime_error("the test server did not start");
    support::request(Port, "/");
    support::request(Port, "/api/ping");
    Pinger = std::thread([this] { pingEvery(); });
  }
  ~openProgram() {
    {
      const std::lock_guard lock{Lock};
      Closing = true;
    }
    Wake.notify_all();
    Pinger.join();
    try {
      support::request(Port, "/api/quit");
    } catch (const std::exception&) {
      // Gone already: the child's own end kills it otherwise.
    }
    Child.wait();
  }
  openProgram(const openProgram&) = delete;
  openProgram& operator=(const openProgram&) = delete;

  std::uint16_t port() const { return Port; }

 private:
  void pingEvery() noexcept {
    std::unique_lock lock{Lock};
    while (!Wake.wait_for(lock, pingPeriod, [this] { return Closing; })) {
      lock.unlock();
      try {
        support::request(Port, "/api/ping");
      } catch (const std::exception&) {
        // A program that cannot answer a ping fails the next paste.
      }
      lock.lock();
    }
  }

  support::childProcess Child;
  std::uint16_t Port = 0;
  std::mutex Lock;
  std::condition_variable Wake;
  bool Closing = false;
  std::thread Pinger;
};

/// What one paste took.
struct pasteResult {
  double Ms = 0;
  int Connections = 0;              // accepted by the link during the paste
  int Earlier = 0;                  // accepted before it: since the program started (first), during the spell (idle)
  int Attempts = 0;                 // below TCP: the connections tried during the paste, made or not
  std::set<std::string> Protocols;  // as the front logged the paste's requests
  unsigned Status = 200;            // a failed paste's, where failures are counted
};

/// One front and round trip: its link, the program open behind it, and
/// each case's pastes.
struct setup {
  std::string FrontName;
  long RoundTripMs = 0;
  const support::apiFront* Front = nullptr;
  std::unique_ptr<support::tcpLink> Link;      // the cases over the delaying link,
  std::unique_ptr<support::packetLink> Below;  // or those below TCP, with:
  std::string Build;                           // which program, and its binary
  std::string Binary;
  double LossPercent = 0;
  std::unique_ptr<openProgram> Program;
  std::map<std::string, std::vector<pasteResult>> Results;
  clock_type::time_point LastPaste;
  int ConnectionsAfterLast = 0;

  int AttemptsBefore = 0;  // below TCP: connections tried before the first paste

  int connections() const { return Link ? Link->connections() : Below->connections(); }
  /// Below TCP, the connections tried, made or not; otherwise those made.
  int attempts() const { return Below ? Below->attempts() : connections(); }
};

/// Pastes the link into the setup's program once; throws unless every
/// offered quality came back, or, where failures are counted, returns the
/// failure's status.
pasteResult pasteOnce(const setup& s, bool countFailures = false) {
  const int connectionsBefore = s.connections();
  const int attemptsBefore = s.attempts();
  const std::size_t loggedBefore = s.Front->requests().size();
  const auto start = clock_type::now();
  support::httpResult reply;
  try {
    reply = support::request(s.Program->port(), "/api/parse?url=" + pasted);
  } catch (const std::exception&) {
    if (!countFailures) throw;
    reply.Status = 0;  // no answer: the program closed the connection
  }
  pasteResult out;
  out.Ms = std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
  out.Connections = s.connections() - connectionsBefore;
  out.Attempts = s.attempts() - attemptsBefore;
  if (reply.Status != 200 && countFailures) {
    out.Status = reply.Status;
    return out;
  }
  if (reply.Status != 200) {
    throw std::runtime_error("paste failed: " + std::to_string(reply.Status) + " " + reply.Body);
  }
  if (const auto formats = nlohmann::json::parse(reply.Body).at("formats"); formats.size() != offered.size()) {
    throw std::runtime_error("paste gave " + std::to_string(formats.size()) + " qualities: " + reply.Body);
  }
  // A view request and one play-URL request per quality; nginx logs each
  // just after its reply has gone.
  const std::size_t expected = loggedBefore + 1 + offered.size();
  support::waitFor([&] { return s.Front->requests().size() >= expected; }, std::chrono::seconds(5));
  const auto logged = s.Front->requests();
  for (std::size_t i = loggedBefore; i < logged.size(); ++i) out.Protocols.insert(logged[i].Protocol);
  return out;
}

/// The median of the values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

/// Up to three numbers written with a printf pattern.
std::string format(const char* pattern, double a, double b = 0, double c = 0) {
  char text[96];
  std::snprintf(text, sizeof text, pattern, a, b, c);
  return text;
}

/// "3" when every paste saw the same count, else "min-max".
std::string countRange(const std::vector<int>& counts) {
  const auto [lo, hi] = std::minmax_element(counts.begin(), counts.end());
  return *lo == *hi ? std::to_string(*lo) : std::to_string(*lo) + "-" + std::to_string(*hi);
}

/// Whether the list names the item.
bool wants(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

/// One paste as it happens, on standard error.
void report(const setup& s, const std::string& which, const pasteResult& p) {
  std::fprintf(stderr, "%s, %ld ms round trip, %s: %.0f ms, %d new connections, %u\n", s.FrontName.c_str(),
               s.RoundTripMs, which.c_str(), p.Ms, p.Connections, p.Status);
}

/// The table of every setup and case, in Markdown, on standard output.
void printTable(const pasteOptions& options, const std::vector<setup>& setups) {
  static const std::map<std::string, std::string> caseNames = {
      {"first", "first paste after start"},
      {"later", "later pastes"},
      {"idle", "a paste after " + std::to_string(options.IdleSpell.count()) + " s without one"},
      {"drop", "right after a silent drop"},
      {"drop30", "30 s after a silent drop, pings running"}};
  std::printf(
      "\npaste benchmark: /api/parse of a video offering %zu qualities; the link holds data half the round trip\n"
      "each way and a new connection's first bytes one round trip more; nginx as the API front; the fake\n"
      "answers at once. First paste: the page loaded and pinged, then %lld s, then the paste; the page pings\n"
      "every %lld s throughout. New connections: those the link accepted during the paste; in brackets,\n"
      "those it accepted before, since the program started (first paste) or during the spell (idle).\n\n",
      offered.size(), static_cast<long long>(options.ReadingPause.count()), static_cast<long long>(pingPeriod.count()));
  std::printf(
      "| round trip | front | case | pastes | median ms [min-max] | in round trips | new connections |"
      " protocol |\n|---|---|---|---|---|---|---|---|\n");
  for (const setup& s : setups) {
    for (const std::string& which : options.Cases) {
      const auto found = s.Results.find(which);
      if (found == s.Results.end() || found->second.empty()) continue;
      std::vector<double> ms;
      std::vector<int> connections, earlier;
      std::set<std::string> protocols;
      std::string failed;
      for (const pasteResult& p : found->second) {
        if (p.Status != 200) {
          // Appended apart: GCC 12 in Release takes a string put in front of
          // another for an overlapping copy.
          failed += ' ';
          failed += std::to_string(p.Status);
        }
        ms.push_back(p.Ms);
        connections.push_back(p.Connections);
        earlier.push_back(p.Earlier);
        protocols.insert(p.Protocols.begin(), p.Protocols.end());
      }
      std::string connectionText = countRange(connections);
      if (which == "first" || which == "idle") connectionText += " (" + countRange(earlier) + " before)";
      std::string protocolText;
      for (const std::string& p : protocols) protocolText += (protocolText.empty() ? "" : ", ") + p;
      const double m = median(ms);
      const std::string pastes = std::to_string(ms.size()) + (failed.empty() ? "" : ", failed:" + failed);
      std::printf("| %ld ms | %s | %s | %s | %s | %s | %s | %s |\n", s.RoundTripMs, s.FrontName.c_str(),
                  caseNames.at(which).c_str(), pastes.c_str(),
                  format("%.0f [%.0f-%.0f]", m, *std::min_element(ms.begin(), ms.end()),
                         *std::max_element(ms.begin(), ms.end()))
                      .c_str(),
                  format("%.2f", m / static_cast<double>(s.RoundTripMs)).c_str(), connectionText.c_str(),
                  protocolText.c_str());
    }
  }
  std::fflush(stdout);
}

/// The cases over the delaying link, printed as one table.
bool overTheDelayingLink(const pasteOptions& options) {
  try {
    fake::fakeService service;
    answerAsTheService(service, 0);
    const support::scratchDir dir;
    // A bundle as large as a real one, as the relay benchmark's.
    const std::string bundle = caBundle(dir, service.certificates().CaPem);
    std::map<std::string, std::unique_ptr<support::apiFront>> fronts;
    std::vector<setup> setups;
    for (const long rtt : options.RoundTripsMs) {
      for (const std::string& name : options.Fronts) {
        auto& front = fronts[name];
        if (!front) {
          if (name != "h2" && name != "http1.1") throw std::runtime_error("unknown front " + name);
          front = std::make_unique<support::apiFront>(
              dir, service,
              name == "h2" ? support::apiFront::protocols::h2AndHttp11 : support::apiFront::protocols::http11Only);
        }
        setup s;
        s.FrontName = name;
        s.RoundTripMs = rtt;
        s.Front = front.get();
        s.Link = std::make_unique<support::tcpLink>(front->port(), std::chrono::microseconds(rtt * 1000 / 2));
        setups.push_back(std::move(s));
      }
    }

    // The first pastes and the later ones, setup by setup; the idle spells
    // of all run at once after, each program pinged by its page meanwhile.
    for (setup& s : setups) {
      const bool first = wants(options.Cases, "first");
      for (int i = 0; i < (first ? options.FirstPastes : 1); ++i) {
        s.Program.reset();
        const int atStart = s.Link->connections();
        s.Program = std::make_unique<openProgram>(options.Program, s.Link->port(), service.plainPort(), bundle);
        std::this_thread::sleep_for(options.ReadingPause);
        pasteResult p = pasteOnce(s);
        p.Earlier = s.Link->connections() - p.Connections - atStart;
        if (first) {
          report(s, "first", p);
          s.Results["first"].push_back(p);
        }
      }
      if (wants(options.Cases, "later")) {
        for (int i = 0; i < options.LaterPastes; ++i) {
          std::this_thread::sleep_for(betweenPastes);
          const pasteResult p = pasteOnce(s);
          report(s, "later", p);
          s.Results["later"].push_back(p);
        }
      }
      s.LastPaste = clock_type::now();
      s.ConnectionsAfterLast = s.Link->connections();
    }
    if (wants(options.Cases, "idle")) {
      std::fprintf(stderr, "idle spells of %lld s\n", static_cast<long long>(options.IdleSpell.count()));
      for (setup& s : setups) {
        std::this_thread::sleep_until(s.LastPaste + options.IdleSpell);
        pasteResult p = pasteOnce(s);
        p.Earlier = s.Link->connections() - p.Connections - s.ConnectionsAfterLast;
        report(s, "idle", p);
        s.Results["idle"].push_back(p);
      }
    }
    // Each round: a paste, so that the kept connections are in use; every
    // open connection dropped without a word; then the paste right after,
    // or (all setups at once) one 30 s on, the page pinging meanwhile.
    for (const std::string which : {"drop", "drop30"}) {
      if (!wants(options.Cases, which)) continue;
      const auto wait = std::string{which} == "drop" ? std::chrono::seconds(0) : std::chrono::seconds(30);
      for (int round = 0; round < options.DropPastes; ++round) {
        for (setup& s : setups) {
          std::this_thread::sleep_for(betweenPastes);
          pasteOnce(s, true);  // a program that has not recovered fails it
          s.Link->dropSilently();
        }
        std::this_thread::sleep_for(wait);
        for (setup& s : setups) {
          const pasteResult p = pasteOnce(s, true);
          report(s, which, p);
          s.Results[which].push_back(p);
        }
      }
    }
    printTable(options, setups);
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "paste benchmark: %s\n", e.what());
    return false;
  }
}

/// The paused downloads' video.
const std::string pausedVideo = "https://upos-sz-mirrorcos.bilivideo.com/paused.mp4";

/// The builds the cases below TCP run: the program, and the compared one.
std::vector<std::pair<std::string, std::string>> buildsOf(const pasteOptions& options) {
  std::vector<std::pair<std::string, std::string>> out = {{"program", options.Program}};
  if (!options.Compare.empty()) out.emplace_back("--paste-compare", options.Compare);
  return out;
}

/// Runs body(i) for each i below n side by side, one thread each, and
/// throws the first exception any of them threw once all are done.
template <class Body>
void sideBySide(std::size_t n, Body body) {
  std::vector<std::exception_ptr> failed(n);
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    threads.emplace_back([&, i]() noexcept {
      try {
        body(i);
      } catch (...) {
        failed[i] = std::current_exception();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const auto& e : failed) {
    if (e) std::rethrow_exception(e);
  }
}

support::linkShape shapeOf(const badLink& link) {
  support::linkShape shape;
  shape.OneWay = std::chrono::microseconds(link.RoundTripMs * 1000 / 2);
  shape.Loss = link.LossPercent / 100;
  return shape;
}

/// One setup's pastes below TCP: its program started behind the link, its
/// page loaded, a moment of reading, then the pastes, each failure counted.
void pastesBelow(const pasteOptions& options, setup& s, std::uint16_t plainPort, const std::string& bundle) {
  s.Program = std::make_unique<openProgram>(s.Binary, s.Below->forward(s.Front->port()), plainPort, bundle);
  std::this_thread::sleep_for(options.ReadingPause);
  s.ConnectionsAfterLast = s.connections();  // here: those opened before the first paste
  s.AttemptsBefore = s.attempts();
  for (int i = 0; i < options.BadPastes; ++i) {
    if (i > 0) std::this_thread::sleep_for(betweenPastes);
    const pasteResult p = pasteOnce(s, true);
    std::fprintf(stderr, "%s, %s, %ld ms round trip, %g %% loss: %.0f ms, %d new connections (%d tried), %u\n",
                 s.Build.c_str(), s.FrontName.c_str(), s.RoundTripMs, s.LossPercent, p.Ms, p.Connections, p.Attempts,
                 p.Status);
    s.Results["bad"].push_back(p);
  }
  s.Program.reset();
}

/// The row of one setup below TCP.
void printBadRow(const setup& s) {
  const auto& pastes = s.Results.at("bad");
  std::vector<double> answered, failedMs;
  std::vector<int> connections, attempts;
  std::map<unsigned, int> statuses;
  int opened = 0, tried = 0;
  for (const pasteResult& p : pastes) {
    (p.Status == 200 ? answered : failedMs).push_back(p.Ms);
    if (p.Status != 200) ++statuses[p.Status];
    connections.push_back(p.Connections);
    attempts.push_back(p.Attempts);
    opened += p.Connections;
    tried += p.Attempts;
  }
  std::string roundTrips = "-";
  if (!answered.empty()) {
    const double rtt = static_cast<double>(s.RoundTripMs);
    roundTrips =
        format("%.2f [%.2f-%.2f]", median(answered) / rtt, *std::min_element(answered.begin(), answered.end()) / rtt,
               *std::max_element(answered.begin(), answered.end()) / rtt);
  }
  std::string failures = "-";
  if (!failedMs.empty()) {
    failures = format("%.0f ms:", median(failedMs));
    for (const auto& [status, count] : statuses) {
      failures += ' ';
      failures += std::to_string(count);
      failures += " x ";
      failures += status ? std::to_string(status) : std::string{"no answer"};
    }
  }
  std::printf("| %ld ms, %g %% | %s | %s | %zu of %zu | %s | %s | %s (%s), %d (%d) in all; %d (%d) before |\n",
              s.RoundTripMs, s.LossPercent, s.FrontName.c_str(), s.Build.c_str(), answered.size(), pastes.size(),
              roundTrips.c_str(), failures.c_str(), countRange(connections).c_str(), countRange(attempts).c_str(),
              opened, tried, s.ConnectionsAfterLast, s.AttemptsBefore);
}

/// One paused download's outcome.
struct pausedResult {
  bool Whole = false;
  std::uint64_t Bytes = 0;
  double SecondsAfterPause = 0;
};

/// A build's paused downloads side by side, over one link of their own.
std::vector<pausedResult> pausedDownloads(const pasteOptions& options, const std::string& binary,
                                          const fake::fakeService& service, const std::string& bundle) {
  support::linkShape shape = shapeOf(options.PausedLink);
  // As large video servers do; under CUBIC this loss holds a download to
  // some 30 KB/s, and it would not fill what lies before the paused browser.
  shape.Congestion = "bbr";
  support::packetLink link{shape};
  // Straight to the fake: nginx before it would end a reply it could not
  // write for 60 s (send_timeout) whatever the program does.
  const openProgram program{binary, link.forward(service.tlsPort()), service.plainPort(), bundle};
  const std::uint64_t size = options.PausedMib * 1024 * 1024;
  std::vector<pausedResult> out(static_cast<std::size_t>(options.PausedDownloads));
  sideBySide(out.size(), [&](std::size_t i) {
    support::httpConnection browser(program.port(), std::chrono::minutes(10));
    browser.send(support::rawRequest(program.port(), support::dlTarget(pausedVideo)));
    pausedResult& r = out[i];
    if (browser.readHeader() && browser.result().Status == 200 && browser.readBody(256 * 1024)) {
      std::this_thread::sleep_for(options.Pause);
      const auto resumed = clock_type::now();
      const bool ended = browser.readRest();
      r.SecondsAfterPause = std::chrono::duration<double>(clock_type::now() - resumed).count();
      const std::string body = browser.result().Body;
      r.Whole = ended && body.size() == size && body == fake::generatedBytes(0, size);
    }
    r.Bytes = browser.result().Body.size();
    std::string why;
    if (!r.Whole) {
      why = " (";
      why += browser.error();
      why += ')';
    }
    std::fprintf(stderr, "%s, paused download %zu: %s, %.1f MiB, %.1f s after the pause%s\n", binary.c_str(), i,
                 r.Whole ? "whole" : "NOT whole", static_cast<double>(r.Bytes) / (1024 * 1024), r.SecondsAfterPause,
                 why.c_str());
  });
  return out;
}

/// The loaded downloads' video.
const std::string loadedVideo = "https://upos-sz-mirrorcos.bilivideo.com/loaded.mp4";

/// What one build did on one loaded line.
struct loadedResult {
  std::vector<pasteResult> Pastes;
  std::vector<double> PingMs;
  support::queueing Queue;     // what the line's queue held while pinged and pasted across
  double BytesPerSecond = 0;   // the downloads' sum, from their start to the last paste
  double LineBytesPerSecond = 0;  // the line's own rate over that time
  std::string Failure;         // what stopped the run, if anything did
};

/// A browser reading a download through the program as fast as it comes,
/// counting and dropping the bytes, until told to stop.
class countingDownload {
 public:
  explicit countingDownload(std::uint16_t port) : Socket(support::dial("127.0.0.1", port)) {
    if (!support::sendAll(Socket.get(), support::rawRequest(port, support::dlTarget(loadedVideo)))) {
      throw std::runtime_error("the download's request did not go");
    }
    Reader = std::thread([this] { read(); });
  }
  ~countingDownload() { stop(); }
  countingDownload(const countingDownload&) = delete;
  countingDownload& operator=(const countingDownload&) = delete;

  std::uint64_t bytes() const { return Bytes; }
  /// True while the download still runs.
  bool running() const { return !Ended; }
  void stop() {
    Stopping = true;
    if (Reader.joinable()) Reader.join();
  }

 private:
  void read() noexcept {
    std::vector<char> buffer(256 * 1024);
    while (!Stopping) {
      pollfd ready{Socket.get(), POLLIN, 0};
      if (::poll(&ready, 1, 100) < 0 && errno != EINTR) break;
      if (!(ready.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::recv(Socket.get(), buffer.data(), buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      Bytes += static_cast<std::uint64_t>(n);
    }
    Ended = true;
  }

  support::descriptor Socket;
  std::atomic<std::uint64_t> Bytes{0};
  std::atomic<bool> Stopping{false};
  std::atomic<bool> Ended{false};
  std::thread Reader;
};

support::linkShape shapeOf(const loadedLink& line) {
  support::linkShape shape;
  shape.OneWay = std::chrono::microseconds(line.RoundTripMs * 1000 / 2);
  shape.Jitter = std::chrono::microseconds(line.JitterMs * 1000);
  shape.Loss = line.LossPercent / 100;
  shape.Congestion = line.Congestion;
  shape.TowardNearBytesPerSecond = static_cast<std::uint64_t>(line.Mbits * 1e6 / 8);
  shape.TowardNearQueueBytes =
      support::queueBytes(shape.TowardNearBytesPerSecond, std::chrono::milliseconds(line.QueueMs));
  return shape;
}

/// One build on one loaded line: the program behind the line, its page
/// loaded, the downloads started and left to settle (the line's rate moved
/// meanwhile if it moves), then pings across the line and pastes, each
/// failure counted.
loadedResult loadedRun(const pasteOptions& options, const loadedLink& line, const std::string& binary,
                       const support::apiFront& front, std::uint16_t plainPort, const std::string& bundle) {
  loadedResult out;
  setup s;
  s.Front = &front;
  s.RoundTripMs = line.RoundTripMs;
  const support::linkShape shape = shapeOf(line);
  s.Below = std::make_unique<support::packetLink>(shape);
  support::echoTarget echo;
  const std::uint16_t echoPort = s.Below->forward(echo.port());
  s.Program = std::make_unique<openProgram>(binary, s.Below->forward(front.port()), plainPort, bundle);
  std::this_thread::sleep_for(options.ReadingPause);
  std::vector<std::unique_ptr<countingDownload>> downloads;
  const auto started = clock_type::now();
  for (int i = 0; i < line.Downloads; ++i) downloads.push_back(std::make_unique<countingDownload>(s.Program->port()));
  // The line's own rate, second by second, for what it could have carried.
  double lineBytes = 0;
  auto lineSince = started;
  std::uint64_t lineRate = shape.TowardNearBytesPerSecond;
  const auto rateTo = [&](std::uint64_t bytesPerSecond) {
    const auto now = clock_type::now();
    lineBytes += static_cast<double>(lineRate) * std::chrono::duration<double>(now - lineSince).count();
    lineSince = now;
    lineRate = bytesPerSecond;
    s.Below->rateTowardNear(bytesPerSecond);
  };
  if (line.Moving) {
    std::this_thread::sleep_for(options.LoadedSettle / 3);
    rateTo(lineRate / 4);
    std::this_thread::sleep_for(options.LoadedSettle / 3);
    rateTo(lineRate * 10);
    std::this_thread::sleep_until(started + options.LoadedSettle);
  } else {
    std::this_thread::sleep_for(options.LoadedSettle);
  }
  s.Below->queueTowardNear();
  try {
    const support::descriptor ping = support::dial(s.Below->farAddress(), echoPort);
    support::noDelay(ping.get());
    for (int i = 0; i < 10; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const auto sent = clock_type::now();
      if (!support::sendAll(ping.get(), "ping")) throw std::runtime_error("the ping's connection broke");
      std::size_t got = 0;
      char back[4];
      while (got < sizeof back) {
        const ssize_t n = ::recv(ping.get(), back + got, sizeof back - got, 0);
        if (n <= 0) throw std::runtime_error("the ping's connection broke");
        got += static_cast<std::size_t>(n);
      }
      out.PingMs.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - sent).count());
    }
    for (int i = 0; i < options.LoadedPastes; ++i) {
      if (i > 0) std::this_thread::sleep_for(betweenPastes);
      out.Pastes.push_back(pasteOnce(s, true));
    }
  } catch (const std::exception& e) {
    out.Failure = e.what();
  }
  out.Queue = s.Below->queueTowardNear();
  rateTo(lineRate);
  const double seconds = std::chrono::duration<double>(clock_type::now() - started).count();
  std::uint64_t bytes = 0;
  for (const auto& d : downloads) {
    bytes += d->bytes();
    if (!d->running() && out.Failure.empty()) out.Failure = "a download ended early";
  }
  out.BytesPerSecond = static_cast<double>(bytes) / seconds;
  out.LineBytesPerSecond = lineBytes / seconds;
  downloads.clear();
  s.Program.reset();
  return out;
}

/// The loaded lines, each build side by side on a line of its own, printed as one table.
void loadedLines(const pasteOptions& options, const fake::fakeService& service, const support::scratchDir& dir,
                 const std::string& bundle) {
  const support::apiFront front{dir, service, support::apiFront::protocols::h2AndHttp11};
  const auto builds = buildsOf(options);
  std::vector<std::vector<loadedResult>> results;
  for (const loadedLink& line : options.LoadedLinks) {
    std::vector<loadedResult> row(builds.size());
    sideBySide(builds.size(), [&](std::size_t b) {
      row[b] = loadedRun(options, line, builds[b].second, front, service.plainPort(), bundle);
      const loadedResult& r = row[b];
      std::fprintf(stderr, "%s, loaded line %s: %.2f MB/s of %.2f, ping median %.0f ms, %zu pastes%s%s\n",
                   builds[b].first.c_str(), line.Text.c_str(), r.BytesPerSecond / 1e6, r.LineBytesPerSecond / 1e6,
                   r.PingMs.empty() ? 0.0 : median(r.PingMs), r.Pastes.size(), r.Failure.empty() ? "" : ": ",
                   r.Failure.c_str());
    });
    results.push_back(std::move(row));
  }
  std::printf(
      "\npastes during downloads below TCP: a line with a bottleneck towards the program and a drop-tail queue\n"
      "before it (its bytes: the queue's ms at the line's first rate), the video server's congestion control\n"
      "as named; each build on a line of its own, side by side; the page loaded, %lld s of reading, then the\n"
      "downloads (read as fast as they come) and %lld s for them to settle (a moving line: a third of it at\n"
      "its rate, a third at a quarter of it, then 2.5 times it); then 10 pings across the line 100 ms apart\n"
      "and %d pastes on h2 %lld s apart. Queue: how long what crossed the line meanwhile waited in its queue.\n"
      "Download: the downloads' sum from their start to the last paste, and its share of what the line\n"
      "carried meanwhile; against the program: this build's share over the program's.\n\n",
      static_cast<long long>(options.ReadingPause.count()), static_cast<long long>(options.LoadedSettle.count()),
      options.LoadedPastes, static_cast<long long>(betweenPastes.count()));
  std::printf(
      "| line | build | answered | paste in base round trips, median [min-max] | ping ms, median [max] |"
      " queue ms, mean [longest] | download MB/s (of the line) | against the program |\n"
      "|---|---|---|---|---|---|---|---|\n");
  for (std::size_t l = 0; l < results.size(); ++l) {
    const loadedLink& line = options.LoadedLinks[l];
    for (std::size_t b = 0; b < builds.size(); ++b) {
      const loadedResult& r = results[l][b];
      std::vector<double> answered;
      for (const pasteResult& p : r.Pastes) {
        if (p.Status == 200) answered.push_back(p.Ms / static_cast<double>(line.RoundTripMs));
      }
      const std::string pastes =
          answered.empty() ? "-"
                           : format("%.1f [%.1f-%.1f]", median(answered),
                                    *std::min_element(answered.begin(), answered.end()),
                                    *std::max_element(answered.begin(), answered.end()));
      const std::string pings =
          r.PingMs.empty() ? "-"
                           : format("%.0f [%.0f]", median(r.PingMs), *std::max_element(r.PingMs.begin(), r.PingMs.end()));
      const std::string queue = format("%.1f [%.1f]", static_cast<double>(r.Queue.Mean.count()) / 1000,
                                       static_cast<double>(r.Queue.Longest.count()) / 1000);
      const std::string rate = format("%.2f (%.1f %%)", r.BytesPerSecond / 1e6,
                                      r.LineBytesPerSecond > 0 ? 100 * r.BytesPerSecond / r.LineBytesPerSecond : 0);
      // Shares, as a moving line carries more the later a run's pastes end.
      const auto share = [](const loadedResult& x) {
        return x.LineBytesPerSecond > 0 ? x.BytesPerSecond / x.LineBytesPerSecond : 0.0;
      };
      const std::string against =
          b == 0 || share(results[l][0]) <= 0 ? "" : format("%.3f", share(r) / share(results[l][0]));
      std::string answeredText = std::to_string(answered.size()) + " of " + std::to_string(r.Pastes.size());
      if (!r.Failure.empty()) {
        answeredText += "; ";
        answeredText += r.Failure;
      }
      std::printf("| %s | %s | %s | %s | %s | %s | %s | %s |\n", line.Text.c_str(), builds[b].first.c_str(),
                  answeredText.c_str(), pastes.c_str(), pings.c_str(), queue.c_str(), rate.c_str(), against.c_str());
    }
  }
  std::fflush(stdout);
}

/// The cases below TCP, in a network namespace of the calling thread's own,
/// printed as two tables.
bool belowTcp(const pasteOptions& options) noexcept {
  try {
    const support::ownNetwork network;
    if (network.unavailable()) {
      std::fprintf(stderr, "paste benchmark: the cases below TCP are left out: %s\n", network.unavailable()->c_str());
      return true;
    }
    fake::fakeService service;
    answerAsTheService(service, options.PausedMib * 1024 * 1024);
    const support::scratchDir dir;
    const std::string bundle = caBundle(dir, service.certificates().CaPem);
    const auto builds = buildsOf(options);
    if (wants(options.Cases, "bad")) {
      std::map<std::string, std::unique_ptr<support::apiFront>> fronts;
      for (const std::string& name : options.Fronts) {
        if (name != "h2" && name != "http1.1") throw std::runtime_error("unknown front " + name);
        fronts[name] = std::make_unique<support::apiFront>(
            dir, service,
            name == "h2" ? support::apiFront::protocols::h2AndHttp11 : support::apiFront::protocols::http11Only);
      }
      std::vector<setup> setups;
      // A row's setups side by side, each on a link of its own; the rows one after another.
      for (const badLink& link : options.BadLinks) {
        const std::size_t first = setups.size();
        for (const std::string& name : options.Fronts) {
          for (const auto& [build, binary] : builds) {
            setup s;
            s.FrontName = name;
            s.RoundTripMs = link.RoundTripMs;
            s.LossPercent = link.LossPercent;
            s.Front = fronts.at(name).get();
            s.Below = std::make_unique<support::packetLink>(shapeOf(link));
            s.Build = build;
            s.Binary = binary;
            setups.push_back(std::move(s));
          }
        }
        sideBySide(setups.size() - first,
                   [&](std::size_t i) { pastesBelow(options, setups[first + i], service.plainPort(), bundle); });
        for (std::size_t i = first; i < setups.size(); ++i) setups[i].Below.reset();
      }
      std::printf(
          "\npaste benchmark below TCP: the same pastes over a link of packets (tests/support/packet_link.h), so\n"
          "that the program's own TCP measures the round trip and sees the loss (each way, independently); one\n"
          "program per link, front and build, its page loaded and pinged, %lld s of reading, then %d pastes %lld s\n"
          "apart; a failed one counted with its status. Round trips: of the pastes answered. New connections:\n"
          "those made across the link per paste and in all, and before the first paste (the page's); in brackets,\n"
          "those tried, made or not (a SYN from a new port).\n\n",
          static_cast<long long>(options.ReadingPause.count()), options.BadPastes,
          static_cast<long long>(betweenPastes.count()));
      std::printf(
          "| link | front | build | answered | median in round trips [min-max] | failed: median, statuses |"
          " new connections per paste |\n|---|---|---|---|---|---|---|\n");
      for (const setup& s : setups) printBadRow(s);
      std::fflush(stdout);
    }
    if (wants(options.Cases, "paused")) {
      std::vector<std::vector<pausedResult>> results(builds.size());
      sideBySide(builds.size(),
                 [&](std::size_t i) { results[i] = pausedDownloads(options, builds[i].second, service, bundle); });
      std::printf(
          "\npaused downloads below TCP: %d of %llu MiB side by side per build, over a link of their own\n"
          "(%ld ms, %g %% loss each way, the video server's TCP on BBR), straight to the fake; each browser\n"
          "reads 256 KiB, stops reading for %lld s, then reads on.\n\n",
          options.PausedDownloads, static_cast<unsigned long long>(options.PausedMib), options.PausedLink.RoundTripMs,
          options.PausedLink.LossPercent, static_cast<long long>(options.Pause.count()));
      std::printf(
          "| link | build | whole and exact | MiB of those cut short | median s to the end after the pause |\n"
          "|---|---|---|---|---|\n");
      for (std::size_t b = 0; b < builds.size(); ++b) {
        int whole = 0;
        std::string cut;
        std::vector<double> after;
        for (const pausedResult& r : results[b]) {
          if (r.Whole) {
            ++whole;
            after.push_back(r.SecondsAfterPause);
          } else {
            if (!cut.empty()) cut += ", ";
            cut += format("%.1f", static_cast<double>(r.Bytes) / (1024 * 1024));
          }
        }
        std::printf("| %ld ms, %g %% | %s | %d of %zu | %s | %s |\n", options.PausedLink.RoundTripMs,
                    options.PausedLink.LossPercent, builds[b].first.c_str(), whole, results[b].size(),
                    cut.empty() ? "-" : cut.c_str(), after.empty() ? "-" : format("%.1f", median(after)).c_str());
      }
      std::fflush(stdout);
    }
    if (wants(options.Cases, "loaded")) loadedLines(options, service, dir, bundle);
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "paste benchmark below TCP: %s\n", e.what());
    return false;
  }
}

}  // namespace

bool runPasteBenchmark(const pasteOptions& options) {
  bool ok = true;
  const bool delayed = std::any_of(options.Cases.begin(), options.Cases.end(), [](const std::string& c) {
    return c != "bad" && c != "paused" && c != "loaded";
  });
  if (delayed) ok = overTheDelayingLink(options);
  if (wants(options.Cases, "bad") || wants(options.Cases, "paused") || wants(options.Cases, "loaded")) {
    // On a thread of its own, which moves into a network namespace of its
    // own; the rest of the benchmark stays where it was.
    bool belowOk = false;
    std::thread([&] { belowOk = belowTcp(options); }).join();
    ok = belowOk && ok;
  }
  return ok;
}

}  // namespace reelkite::bench
