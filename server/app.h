#pragma once
// Start-up and serving, from parsed options to the end of the process.

#include <functional>
#include <string>
#include <vector>

#include "http/server.h"
#include "relay/settings.h"
#include "resolve/service.h"
#include "server/liveness.h"
#include "server/options.h"

namespace reelkite {

/// The five routes behind the host guard, the four API routes behind
/// ownPageOnly as well; ping and download report to alive, downloads are
/// relayed as relay says. `quit` answers "/api/quit": the program's ends the process.
handler appHandler(const apiClient& client, liveness& alive, const relaySettings& relay = {},
                   handler quit = handleQuit);

struct runSettings {
  serviceHosts Hosts;
  relaySettings Relay;
  idleRule Idle;
  /// Ports tried in order on 127.0.0.1.
  std::vector<unsigned short> Ports = {8787, 0};
  std::function<void(const std::string&)> OpenBrowser;
};

/// Opens the listener, prints the banner, starts the watchdog, opens the
/// browser unless told not to, and serves. Never returns: it ends the process
/// with status 1 when no port could be listened on, and with status 0 once
/// accepting has failed for good (the error printed on stderr). The caller
/// has set up the process first (setUpProcess).
[[noreturn]] void run(const options& opts, const runSettings& settings);

}  // namespace reelkite
