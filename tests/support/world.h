#pragma once
// The world most tests run in: one fake of the video service for the whole
// test process, the program's own server and handlers running against it,
// and the requests a browser sends that server.
//
// The fake must outlive the server that talks to it, and neither may be torn
// down while a detached serving thread still runs: both live until exit.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/fake/fake_service.h"
#include "tests/support/app_server.h"
#include "tests/support/http_client.h"
#include "tests/support/wait.h"

namespace reelkite::testing {

/// Long enough that a reply the fake holds back never goes on by itself
/// during a test.
inline constexpr std::chrono::minutes forever{10};

/// The process's fake service.
fake::fakeService& service();

/// The port of the program's server against service(), started on first use.
std::uint16_t appPort();

/// service()'s hosts reached through nginx offering HTTP/2 before it, as a
/// real service is reached; nginx starts on first use and ends with the process.
serviceHosts h2Hosts();

/// The port of a program's server against h2Hosts(), started on first use.
std::uint16_t h2AppPort();

/// Whether nginx is here to stand before the fake.
bool haveNginx();

/// Threads of the process once the fake and the server listen, before
/// either has had a connection.
int threadsAtStart();

/// Relays of the program that have their upstream reply and have not ended.
int downloadsRunning();

/// "/api/dl" for an address and, unless it is left out, a file name.
std::string dlTarget(const std::string& address, const std::optional<std::string>& name = "clip.mp4");

/// "/api/parse" for a link.
std::string parseTarget(const std::string& link);

/// A request as a browser sends it to appPort(), with "Connection: close"
/// unless `close` is false.
std::string rawRequest(const std::string& target, const std::string& method = "GET", bool close = true);

/// The same request, to the server at port.
std::string rawRequest(std::uint16_t port, const std::string& target, const std::string& method = "GET",
                       bool close = true);

/// GET /api/parse for the link on appPort().
httpResult parse(const std::string& link);

/// The requests the fake has seen for hosts other than the API host: the
/// video servers', without the pages' keep-warm requests to the API.
std::vector<fake::seenRequest> videoRequests();

/// The requests the fake has seen for a path, in order.
std::vector<fake::seenRequest> requestsTo(const std::string& path);

}  // namespace reelkite::testing
