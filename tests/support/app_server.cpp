#include "tests/support/app_server.h"

#include <boost/asio/io_context.hpp>

#include <thread>

#include "server/app.h"
#include "server/http/server.h"

namespace reelkite::testing {

namespace {
struct running {
  explicit running(const serviceHosts& hosts)
      : Client(hosts), Acceptor(listen(Io, "127.0.0.1", 0)), Handle(appHandler(Client, Alive)) {}
  apiClient Client;
  liveness Alive;
  boost::asio::io_context Io;
  boost::asio::ip::tcp::acceptor Acceptor;
  handler Handle;
};
}  // namespace

appServer startAppServer(const serviceHosts& hosts) {
  // Kept for the life of the process: serving threads may still use it at exit.
  auto* server = new running(hosts);
  std::thread([server] { serve(server->Acceptor, server->Handle); }).detach();
  return {server->Acceptor.local_endpoint().port(), &server->Alive};
}

std::uint16_t closedPort() {
  boost::asio::io_context io;
  const auto probe = listen(io, "127.0.0.1", 0);
  return probe.local_endpoint().port();
}

}  // namespace reelkite::testing
