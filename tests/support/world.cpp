#include "tests/support/world.h"

#include "server/text.h"
#include "tests/support/proc_stats.h"

namespace reelkite::testing {

namespace {

int startThreads = 0;

const appServer& app() {
  static const appServer a = [] {
    const appServer started = startAppServer(service().hosts());
    startThreads = threadCount();
    return started;
  }();
  return a;
}

}  // namespace

fake::fakeService& service() {
  static auto* const s = new fake::fakeService();
  return *s;
}

std::uint16_t appPort() { return app().Port; }

int threadsAtStart() {
  app();
  return startThreads;
}

int downloadsRunning() { return app().Alive->downloads().running(); }

std::string dlTarget(const std::string& address, const std::optional<std::string>& name) {
  std::string target = "/api/dl?u=" + formEncode(address);
  if (name) target += "&name=" + formEncode(*name);
  return target;
}

std::string parseTarget(const std::string& link) { return "/api/parse?url=" + formEncode(link); }

std::string rawRequest(const std::string& target, const std::string& method, bool close) {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(appPort()) + "\r\n" +
         (close ? "Connection: close\r\n" : "") + "\r\n";
}

httpResult parse(const std::string& link) { return request(appPort(), parseTarget(link)); }

std::vector<fake::seenRequest> videoRequests() {
  std::vector<fake::seenRequest> out;
  for (const auto& r : service().requests()) {
    if (r.Host != "api.bilibili.com") out.push_back(r);
  }
  return out;
}

std::vector<fake::seenRequest> requestsTo(const std::string& path) {
  std::vector<fake::seenRequest> out;
  for (const auto& r : service().requests()) {
    if (r.Path == path) out.push_back(r);
  }
  return out;
}

}  // namespace reelkite::testing
