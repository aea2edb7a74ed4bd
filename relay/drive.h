#pragma once
// Running one relay's upstream transfer to its end. Where libcurl runs on
// OpenSSL the relay drives it itself: it reads on while OpenSSL holds
// received bytes (it reads ahead several records per system call, which
// libcurl's own wait would not notice), and it writes the gathered body out
// only before it waits. Elsewhere curl_easy_perform runs it, with the
// relay's progress callback doing both.

#include <cstdint>

#include "resolve/libcurl/curl.h"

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
  transferDriver();
  ~transferDriver();
  transferDriver(const transferDriver&) = delete;
  transferDriver& operator=(const transferDriver&) = delete;

  /// Runs h to its end: the transfer's result, or CURLE_WRITE_ERROR once
  /// the browser has gone.
  CURLcode run(CURL* h, browserSide& browser);

 private:
  curlMulti Multi;
};

}  // namespace reelkite
