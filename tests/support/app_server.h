#pragma once
// The program's own server and handlers, in the test process, on a port of
// the system's choosing. Each runs for the rest of the process.

#include <cstdint>

#include "http/server.h"
#include "relay/settings.h"
#include "resolve/service.h"
#include "server/liveness.h"

namespace reelkite::testing {

/// One of the program's servers in this process, and what its routes record.
struct appServer {
  std::uint16_t Port = 0;
  const liveness* Alive = nullptr;
};

/// Starts serving the program's routes with the given service hosts and
/// relay settings on 127.0.0.1:0. Each call starts another server, with a
/// liveness of its own.
appServer startAppServer(const serviceHosts& hosts, const relaySettings& relay = {});

/// The same with a handler of the test's own in place of the program's routes.
std::uint16_t startServer(handler handle);

/// A loopback port that was free a moment ago and has no listener.
std::uint16_t closedPort();

}  // namespace reelkite::testing
