// Figures for the relay and the resolution, printed side by side:
//   relay throughput against a direct download from the same fake server,
//   peak memory and CPU time of the program while it relays, resolution time
//   against the ideal of three round trips, and start-up time to the banner.
//
//   reelkite_bench [--size-mib N] [--delay-ms D]

#include <curl/curl.h>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/text.h"
#include "tests/fake/fake_service.h"
#include "tests/fake/fixtures.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"

namespace {

using namespace reelkite;
using clock_type = std::chrono::steady_clock;

double seconds(clock_type::duration d) { return std::chrono::duration<double>(d).count(); }

// A field of /proc/<pid>/status in kB, such as VmRSS or VmHWM.
long statusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// User plus system CPU seconds of a process.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(all.substr(all.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  double user, system;
  fields >> user >> system;
  return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::size_t discard(char*, std::size_t size, std::size_t count, void* total) {
  *static_cast<std::uint64_t*>(total) += size * count;
  return size * count;
}

// Downloads the address with libcurl, discarding the body; returns the seconds taken.
double download(const std::string& address, const serviceHosts& hosts, std::uint64_t expect) {
  CURL* h = curl_easy_init();
  curl_slist* connectTo = nullptr;
  for (const auto& entry : hosts.ConnectTo) connectTo = curl_slist_append(connectTo, entry.c_str());
  std::uint64_t total = 0;
  curl_easy_setopt(h, CURLOPT_URL, address.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo);
  curl_easy_setopt(h, CURLOPT_CAINFO, hosts.CaFile.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 128L * 1024);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &total);
  const auto start = clock_type::now();
  const CURLcode rc = curl_easy_perform(h);
  const double taken = seconds(clock_type::now() - start);
  curl_slist_free_all(connectTo);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK || total != expect) {
    std::fprintf(stderr, "download of %s failed: %s, %llu bytes\n", address.c_str(), curl_easy_strerror(rc),
                 static_cast<unsigned long long>(total));
    std::exit(1);
  }
  return taken;
}

std::string playAnswer(std::int64_t quality) {
  using nlohmann::json;
  return json{{"code", 0},
              {"data",
               {{"quality", quality},
                {"accept_quality", {80, 64, 32, 16}},
                {"accept_description", {"超清", "高清", "清晰", "流畅"}},
                {"durl", {{{"url", "https://v.bilivideo.com/" + std::to_string(quality) + ".mp4"}, {"size", 1}}}}}}}
      .dump();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t sizeMib = 1024;
  int delayMs = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--size-mib") sizeMib = std::stoull(argv[i + 1]);
    if (arg == "--delay-ms") delayMs = std::stoi(argv[i + 1]);
  }
  const std::uint64_t size = sizeMib * 1024 * 1024;
  const auto delay = std::chrono::milliseconds(delayMs);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  fake::fakeService service;
  service.respond([&](const fake::seenRequest& req) {
    fake::fakeReply r;
    if (req.Host.ends_with(".bilivideo.com")) {
      r.GeneratedSize = size;
      r.ChunkSize = 256 * 1024;
      return r;
    }
    if (req.Path == "/x/player/playurl") {
      r.Body = playAnswer(std::stoll(queryValue(req.Query, "qn")));
    } else {
      r = fake::fixtureReply(req);
    }
    r.Delay = delay;
    return r;
  });
  const serviceHosts hosts = service.hosts();

  testing::childProcess server{{REELKITE_TESTSERVER, "--service", std::to_string(service.tlsPort()),
                                std::to_string(service.plainPort()), hosts.CaFile, "-no-browser"}};
  const auto banner = server.readLine();
  const auto port = banner ? testing::bannerPort(*banner) : 0;
  if (!port) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }

  const std::string video = "https://upos-sz-mirrorcos.bilivideo.com/bench.mp4";
  const double direct = download(video, hosts, size);
  const long idleKb = statusKb(server.pid(), "VmRSS");
  const double cpuBefore = cpuSeconds(server.pid());
  const double relayed = download(
      "http://127.0.0.1:" + std::to_string(port) + "/api/dl?u=" + formEncode(video) + "&name=bench.mp4", {}, size);
  const double cpu = cpuSeconds(server.pid()) - cpuBefore;
  const long peakKb = statusKb(server.pid(), "VmHWM");

  std::vector<double> resolutions;
  for (int i = 0; i < 5; ++i) {
    const auto start = clock_type::now();
    const auto res = testing::request(port, "/api/parse?url=BV1Qx4y1c7Kp");
    resolutions.push_back(seconds(clock_type::now() - start));
    if (res.Status != 200) {
      std::fprintf(stderr, "resolution failed: %u %s\n", res.Status, res.Body.c_str());
      return 1;
    }
  }
  testing::request(port, "/api/quit");
  server.wait();

  std::vector<double> startups;
  for (int i = 0; i < 5; ++i) {
    const auto start = clock_type::now();
    testing::childProcess program{{REELKITE_PROGRAM, "-no-browser"}};
    const auto line = program.readLine();
    startups.push_back(seconds(clock_type::now() - start));
    if (line) testing::request(testing::bannerPort(*line), "/api/quit");
    program.wait();
  }

  const double mib = static_cast<double>(size) / (1024 * 1024);
  const double gib = mib / 1024;
  const double resolution = median(resolutions);
  const double ideal = 3 * delayMs / 1000.0;
  std::printf("%-44s %12s %12s %8s\n", "figure", "measured", "reference", "ratio");
  std::printf("%-44s %9.0f MiB/s %8.0f MiB/s %8.2f\n", "relay throughput vs direct download", mib / relayed,
              mib / direct, direct / relayed);
  std::printf("%-44s %9.1f MiB %9.1f MiB %8s\n",
              ("peak RSS relaying " + std::to_string(sizeMib) + " MiB vs idle").c_str(), peakKb / 1024.0,
              idleKb / 1024.0, "");
  std::printf("%-44s %11.2f s %12s %8s\n", "CPU seconds per GiB relayed", cpu / gib, "", "");
  std::printf("%-44s %10.0f ms %9.0f ms %8.2f\n", "resolution, 4 qualities, vs 3 round trips", resolution * 1000,
              ideal * 1000, resolution / ideal);
  std::printf("%-44s %10.1f ms %12s %8s\n", "start-up to banner (median of 5)", median(startups) * 1000, "", "");
  return 0;
}
