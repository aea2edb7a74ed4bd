#pragma once
// Running one relay's upstream transfer to its end, in one of two ways
// (relayDrive). The socket loop drives libcurl itself: it reads on while
// OpenSSL holds received bytes (it reads ahead several records per system
// call, which libcurl's own wait would not notice), and it writes the
// gathered body out only before it waits. Perform leaves the waiting to
// curl_easy_perform, and libcurl's progress callback, called before each
// wait, writes out and checks the browser.

#include <cstdint>
#include <string>

#include "relay/settings.h"
#include "libcurl/curl.h"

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
  /// Drives h the way settings say, and has h's connection read ahead when
  /// that is the socket loop, which takes what OpenSSL holds. Throws
  /// std::bad_alloc when the loop gets no multi handle.
  transferDriver(const relaySettings& settings, CURL* h, const std::string& caFile);
  ~transferDriver();
  transferDriver(const transferDriver&) = delete;
  transferDriver& operator=(const transferDriver&) = delete;

  /// Runs the transfer to its end: its result, or an error (the loop's
  /// CURLE_WRITE_ERROR, perform's CURLE_ABORTED_BY_CALLBACK) once the
  /// browser has gone.
  CURLcode run(browserSide& browser);

 private:
  CURLcode loop(browserSide& browser);
  CURLcode perform(browserSide& browser);

  const relaySettings& Settings;
  CURL* Handle;
  curlMulti Multi;  // the loop's; null when performing
};

}  // namespace reelkite
