/*
 * Starts each shared server on first use through function-local statics, so it is built once even
 * if several threads ask together. app() brings up service(), then a server against its hosts, and
 * the HTTP/2 pair puts nginx between the same fake and a second server. The other helpers build
 * request text or filter the fake's request log.
 */
#include "tests/support/world.h"

#include <filesystem>

#include "http/text.h"
#include "tests/support/nginx.h"
#include "tests/support/proc_stats.h"

namespace reelkite::testing {

namespace {

// Stays 0 until app() has run its initializer, the one place that sets it.
int startThreads = 0;

// Started before the threads are counted, so that it is part of the start.
const appServer& app() {
  static const appServer server = [] {
    appServer started = startAppServer(service().hosts());
    startThreads = threadCount();
    return started;
  }();
  return server;
}

}  // namespace

fake::fakeService& service() {
  // Never deleted, so no destructor runs at exit under a thread still using it.
  static auto* const s = new fake::fakeService();
  return *s;
}

std::uint16_t appPort() { return app().Port; }

bool haveNginx() { return std::filesystem::exists(nginxBinary); }

serviceHosts h2Hosts() {
  // Declared before front, so it is destroyed after it.
  static const scratchDir dir;
  static const apiFront front{dir, service()};
  return front.hosts(front.port());
}

std::uint16_t h2AppPort() {
  static const std::uint16_t port = startAppServer(h2Hosts()).Port;
  return port;
}

int threadsAtStart() {
  // Called for its side effect: without it the count could still be 0.
  app();
  return startThreads;
}

int downloadsRunning() { return app().Alive->downloads().running(); }

std::string dlTarget(const std::string& address, const std::optional<std::string>& name) {
  std::string target = "/api/dl?u=" + formEncode(address);
  // An empty name still adds "&name="; only nullopt leaves the parameter out.
  if (name) target += "&name=" + formEncode(*name);
  return target;
}

std::string parseTarget(const std::string& link) { return "/api/parse?url=" + formEncode(link); }

std::string rawRequest(const std::string& target, const std::string& method, bool close) {
  return rawRequest(appPort(), target, method, close);
}

std::string rawRequest(std::uint16_t port, const std::string& target, const std::string& method, bool close) {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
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
