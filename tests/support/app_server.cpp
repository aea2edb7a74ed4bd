#include "tests/support/app_server.h"

#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <string>
#include <thread>
#include <utility>

#include "http/server.h"
#include "server/app.h"

namespace reelkite::testing {

std::uint16_t startServer(handler handle) {
  // Kept for the life of the process: serving threads may still use them at exit.
  auto* io = new boost::asio::io_context;
  auto* acceptor = new boost::asio::ip::tcp::acceptor(listen(*io, "127.0.0.1", 0));
  std::thread([acceptor, handle = std::move(handle)] {
    serve(*acceptor, handle, [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
  }).detach();
  return acceptor->local_endpoint().port();
}

appServer startAppServer(const serviceHosts& hosts, const relaySettings& relay) {
  // Kept for the life of the process, as the server that uses them.
  const auto* client = new apiClient(hosts);
  auto* alive = new liveness;
  return {startServer(appHandler(*client, *alive, relay)), alive};
}

std::uint16_t closedPort() {
  boost::asio::io_context io;
  const auto probe = listen(io, "127.0.0.1", 0);
  return probe.local_endpoint().port();
}

}  // namespace reelkite::testing
