#pragma once
// The program's own server and handlers, in the test process, on a port of
// the system's choosing. Each runs for the rest of the process.

#include <cstdint>

#include "resolve/service.h"
#include "server/http.h"

namespace reelkite::testing {

/// Starts serving the program's routes with the given service hosts on
/// 127.0.0.1:0 and returns the port. Each call starts another server.
std::uint16_t startAppServer(const serviceHosts& hosts);

/// The same with a handler of the test's own in place of the program's routes.
std::uint16_t startServer(handler handle);

/// A loopback port that was free a moment ago and has no listener.
std::uint16_t closedPort();

}  // namespace reelkite::testing
