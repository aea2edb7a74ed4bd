#pragma once
// Debian's nginx as a party of a test or of the benchmark, run from a config
// generated into a scratch folder; and nginx as a front for the service's
// API host, so that the program meets a real HTTP/2 server before the fake.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fake/fake_service.h"
#include "tests/support/process.h"

namespace reelkite::testing {

/// Where Debian installs nginx.
inline constexpr const char* nginxBinary = "/usr/sbin/nginx";

/// A folder under the temp directory, removed with everything in it at the end.
class scratchDir {
 public:
  scratchDir();
  ~scratchDir();
  scratchDir(const scratchDir&) = delete;
  scratchDir& operator=(const scratchDir&) = delete;

  const std::string& path() const { return Path; }
  /// Writes a file in the folder and returns its path.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string Path;
};

/// Waits until something accepts on the loopback port; false after 10 s.
bool listening(std::uint16_t port);

/// One nginx run in the foreground as a single process (no master).
class nginxProcess {
 public:
  /// Writes config into dir as <name>.conf and starts nginx on it; its logs
  /// and temporary files go to the folder <name> beside it.
  nginxProcess(const scratchDir& dir, const std::string& name, const std::string& httpBlock);

  pid_t pid() const { return Process->pid(); }
  /// The folder of its logs and temporary files.
  const std::string& folder() const { return Folder; }

 private:
  std::string Folder;
  std::unique_ptr<childProcess> Process;
};

/// One request as the API front logged it.
struct frontRequest {
  unsigned long Connection = 0;  // nginx's serial number of the client's connection
  unsigned long Number = 0;      // the request's place on that connection, from 1
  std::string Protocol;          // "HTTP/2.0" or "HTTP/1.1"
  std::string Target;            // path and query as the client sent them
};

/// A video whose view request the API front answers with nothing: over
/// HTTP/2 it resets the request's stream (RST_STREAM) and keeps the
/// connection, over HTTP/1.1 it closes the connection.
inline constexpr std::string_view frontResetBvid = "BV1Reset0000";

/// nginx standing in for the service's API host before a fake: TLS with a
/// certificate for the service's names from the fake's own CA (so a client
/// trusting service.hosts().CaFile trusts it too), h2 and HTTP/1.1 offered,
/// or HTTP/1.1 alone, and every request passed unbuffered to the fake's
/// plain port over kept-alive HTTP/1.1 with its Host. Idle client
/// connections are closed after nginx's usual 75 s.
class apiFront {
 public:
  enum class protocols { h2AndHttp11, http11Only };

  /// Starts it on a free loopback port and waits until it listens; throws
  /// std::runtime_error when it does not.
  apiFront(const scratchDir& dir, const fake::fakeService& service, protocols offered = protocols::h2AndHttp11);

  std::uint16_t port() const { return Port; }
  pid_t pid() const { return Nginx->pid(); }
  /// Service hosts as service.hosts(), with every https host reached
  /// through `port` instead: the front's own, or a link's before it.
  serviceHosts hosts(std::uint16_t port) const;
  /// The requests it has answered so far, in the order they ended. A reply
  /// is logged just after its last byte is sent: a client that has it may
  /// have to wait a moment for its line.
  std::vector<frontRequest> requests() const;

 private:
  serviceHosts Base;
  std::uint16_t Port = 0;
  std::unique_ptr<nginxProcess> Nginx;
};

}  // namespace reelkite::testing
