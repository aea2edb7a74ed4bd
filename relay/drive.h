#pragma once
// Running one relay's upstream transfer to its end. The relay's own loop
// over libcurl's sockets drives it: it reads on while OpenSSL holds received
// bytes (it reads ahead several records per system call, which libcurl's
// own wait would not notice, where curl_easy_perform would wait and read
// twice for every record), and it writes the gathered body out only before
// it waits.

#include <cstdint>
#include <string>

#include "libcurl/curl.h"
#include "relay/settings.h"

namespace reelkite {

/// The browser's side of a relay, as the transfer's driver sees it.
class browserSide {
 public:
  /// Writes what has been gathered; false once the browser is gone.
  virtual bool flush() = 0;
  /// True once the browser has gone away.
  virtual bool gone() = 0;
  /// The browser's socket, watched for its going away.
  virtual int socket() const = 0;
  /// Bytes libcurl has handed over so far, header and body.
  virtual std::uint64_t received() const = 0;

 protected:
  ~browserSide() = default;
};

/// Owns what a driven transfer needs beyond its easy handle. Its connection
/// is closed when the driver goes, so a relay can lower its count first.
class transferDriver {
 public:
  /// Drives h as settings say, and has h's connection read ahead. Throws
  /// std::bad_alloc when there is no multi handle to be had.
  transferDriver(const relaySettings& settings, CURL* h, const std::string& caFile);
  ~transferDriver();
  transferDriver(const transferDriver&) = delete;
  transferDriver& operator=(const transferDriver&) = delete;

  /// Runs the transfer to its end: its result, or CURLE_WRITE_ERROR once
  /// the browser has gone.
  CURLcode run(browserSide& browser);

 private:
  const relaySettings& Settings;
  CURL* Handle;
  curlMulti Multi;
};

}  // namespace reelkite
