#pragma once
// TLS settings where libcurl runs on OpenSSL, as on Linux and Windows: the
// trusted CAs' certificates parsed once per process into one store that
// every connection shares, instead of once per connection, and for the relay
// several TLS records read per system call, as many bytes as its caller says.
// The trusted CAs are those of a CA file when one is given, otherwise
// libcurl's bundle on Linux. On Windows, given none, no store is made:
// Windows itself judges each server's chain during the handshake
// (libcurl/windows_trust.h), against its own stores as they are then.
// Where libcurl runs on another TLS library these are no-ops.

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace reelkite {

/// Parses caFile (libcurl's bundle when empty; on Windows nothing then)
/// into the shared store unless that was done already. A full bundle takes
/// a noticeable time, so the program calls this at start-up, off the
/// serving path; whoever needs the store before then waits for it.
void loadTrust(const std::string& caFile) noexcept;

/// Has h trust caFile (libcurl's bundle when empty; on Windows what Windows
/// trusts) through the shared store, or on Windows through Windows' own
/// check. Returns false where libcurl does not run on OpenSSL or the CAs
/// cannot be read: libcurl then loads them itself for each connection and
/// reports a failure in its own words.
bool shareTrust(CURL* h, const std::string& caFile);

/// shareTrust, and OpenSSL reading up to readAheadBytes per system call:
/// whoever drives h must then take what tlsPending reports, which libcurl's
/// own wait would not notice.
bool tuneTls(CURL* h, const std::string& caFile, std::size_t readAheadBytes);

/// Whether OpenSSL holds received bytes of h's connection that libcurl has
/// not taken yet; with read-ahead the socket may be empty while it does.
bool tlsPending(CURL* h);

/// The multi handle to wake, from any thread, once a handshake it drives may
/// go on; none after set(nullptr) has returned.
class handshakeWaker : public std::enable_shared_from_this<handshakeWaker> {
 public:
  explicit handshakeWaker(CURLM* m) noexcept : Multi(m) {}
  void wake() noexcept;
  void set(CURLM* m) noexcept;

 private:
  std::mutex Lock;
  CURLM* Multi;  // guarded by Lock
};

/// For the calling thread, which drives many transfers through the multi
/// handle m: while this lives, a certificate check of a handshake on it that
/// may wait on the network runs on a thread of its own, the handshake waiting
/// meanwhile without holding any other transfer, and m is woken once the
/// verdict is in. That is Windows' check, which may fetch an intermediate or
/// a root; elsewhere there is no such check, and this does nothing.
class checksAside {
 public:
  explicit checksAside(CURLM* m) noexcept;
  ~checksAside();
  checksAside(const checksAside&) = delete;
  checksAside& operator=(const checksAside&) = delete;

  /// m woken from now on in place of the multi handle before, which may go
  /// once this returns; null for none.
  void wakes(CURLM* m) noexcept;

 private:
  std::shared_ptr<handshakeWaker> Waker;  // null when there was no memory
};

}  // namespace reelkite
