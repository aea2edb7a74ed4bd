#pragma once
// The parties of the relay benchmark besides the program: Debian's nginx as
// the fake video server (TLS, h2 and HTTP/1.1), and a second nginx doing the
// relay's job, each from a config generated into a scratch folder.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/process.h"

namespace reelkite::bench {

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

/// A file of `size` bytes of the fake service's generated body.
void writeGeneratedFile(const std::string& path, std::uint64_t size);

/// Waits until something accepts on the loopback port; false after 10 s.
bool listening(std::uint16_t port);

/// One nginx run in the foreground as a single process (no master).
class nginxProcess {
 public:
  /// Writes config into dir as <name>.conf and starts nginx on it.
  nginxProcess(const scratchDir& dir, const std::string& name, const std::string& httpBlock);

  pid_t pid() const { return Process->pid(); }

 private:
  std::unique_ptr<testing::childProcess> Process;
};

/// The http{} block of the video server: TLS 1.3, h2 and HTTP/1.1 on port,
/// files from root.
std::string videoServerConfig(std::uint16_t port, const std::string& root, const std::string& cert,
                              const std::string& key);

/// The http{} block of the relay peer: plain HTTP on port, every request
/// fetched from https://host on upstreamPort, verified against caFile,
/// streamed on without touching the disk, Range passed, a new upstream TLS
/// connection per request.
std::string relayPeerConfig(std::uint16_t port, std::uint16_t upstreamPort, const std::string& host,
                            const std::string& caFile);

}  // namespace reelkite::bench
