#include "bench/paste.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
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
#include "tests/support/process.h"
#include "tests/support/tcp_link.h"
#include "tests/support/wait.h"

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
  std::set<std::string> Protocols;  // as the front logged the paste's requests
  unsigned Status = 200;            // a failed paste's, where failures are counted
};

/// One front and round trip: its link, the program open behind it, and
/// each case's pastes.
struct setup {
  std::string FrontName;
  long RoundTripMs = 0;
  const support::apiFront* Front = nullptr;
  std::unique_ptr<support::tcpLink> Link;
  std::unique_ptr<openProgram> Program;
  std::map<std::string, std::vector<pasteResult>> Results;
  clock_type::time_point LastPaste;
  int ConnectionsAfterLast = 0;
};

/// Pastes the link into the setup's program once; throws unless every
/// offered quality came back, or, where failures are counted, returns the
/// failure's status.
pasteResult pasteOnce(const setup& s, bool countFailures = false) {
  const int connectionsBefore = s.Link->connections();
  const std::size_t loggedBefore = s.Front->requests().size();
  const auto start = clock_type::now();
  const auto reply = support::request(s.Program->port(), "/api/parse?url=" + pasted);
  pasteResult out;
  out.Ms = std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
  out.Connections = s.Link->connections() - connectionsBefore;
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

}  // namespace

bool runPasteBenchmark(const pasteOptions& options) {
  try {
    fake::fakeService service;
    service.respond([](const fake::seenRequest& req) {
      if (req.Path == "/x/player/playurl") {
        fake::fakeReply r;
        r.Body = playAnswer(std::stoll(queryValue(req.Query, "qn")));
        return r;
      }
      return fake::fixtureReply(req);
    });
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

}  // namespace reelkite::bench
