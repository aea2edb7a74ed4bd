#include "tests/support/app_server.h"

#include <boost/asio/io_context.hpp>

#include <thread>
#include <utility>

#include "server/app.h"
#include "server/console.h"

namespace reelkite::testing {

std::uint16_t startServer(handler handle) {
  ignoreBrokenPipe();
  // Kept for the life of the process: serving threads may still use them at exit.
  auto* io = new boost::asio::io_context;
  auto* acceptor = new boost::asio::ip::tcp::acceptor(listen(*io, "127.0.0.1", 0));
  std::thread([acceptor, handle = std::move(handle)] { serve(*acceptor, handle); }).detach();
  return acceptor->local_endpoint().port();
}

std::uint16_t startAppServer(const serviceHosts& hosts) {
  // Kept for the life of the process, as the server that uses it.
  const auto* client = new apiClient(hosts);
  return startServer(appHandler(*client));
}

std::uint16_t closedPort() {
  boost::asio::io_context io;
  const auto probe = listen(io, "127.0.0.1", 0);
  return probe.local_endpoint().port();
}

}  // namespace reelkite::testing
