#pragma once
// The one way of talking to the video service: host names, the shared HTTP
// client and the envelope every API reply comes in.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "libcurl/connections.h"
#include "libcurl/curl.h"
#include "libcurl/driver.h"

namespace reelkite {

/// The service's host names and time limits, fixed at build time, plus what
/// tests use to point the same names at a fake and to wait less (the shipped
/// program keeps the defaults).
struct serviceHosts {
  std::string ApiBase = "https://api.bilibili.com";
  std::string Referer = "https://www.bilibili.com/";
  std::string ShortLinkHost = "b23.tv";
  std::vector<std::string> RelaySuffixes = {".bilivideo.com", ".hdslb.com", ".bilibili.com"};

  /// One exchange with the service, from connecting to the end of the body.
  std::chrono::milliseconds ExchangeLimit{20'000};
  /// Connecting to a video server for a relay.
  std::chrono::milliseconds ConnectLimit{15'000};
  /// While the page pings, a connection to the API host quiet this long gets
  /// a small request, so that servers and middleboxes do not drop it.
  std::chrono::milliseconds KeepWarmAfter{55'000};
  /// An idle pooled connection older than this is not used again. Above
  /// KeepWarmAfter, so that a page that pings keeps its connection.
  std::chrono::seconds IdleLimit{118};

  /// libcurl CURLOPT_CONNECT_TO entries ("HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT").
  std::vector<std::string> ConnectTo;
  /// A CA bundle to trust instead of the system's.
  std::string CaFile;
};

/// An error whose text is shown to the user unchanged.
struct userError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// Query keys to their values; std::map keeps the keys in byte order.
using queryMap = std::map<std::string, std::vector<std::string>>;

/// HTML form encoding of one key or value (a blank becomes "+").
std::string formEncode(std::string_view text);
/// key=value pairs in key order joined by "&".
std::string encodeQuery(const queryMap& query);

/// The shared client for the service: safe for many threads at once. Every
/// exchange is a transfer of one multi handle driven by a thread of its own,
/// so requests made side by side share one HTTP/2 connection to the API host.
class apiClient {
 public:
  struct response {
    long Status = 0;
    std::string Body;      // at most the byte limit asked for
    std::string Location;  // first Location header, if any
  };

  explicit apiClient(serviceHosts hosts);
  ~apiClient();
  apiClient(const apiClient&) = delete;
  apiClient& operator=(const apiClient&) = delete;

  const serviceHosts& hosts() const { return Hosts; }

  /// One GET with the given extra headers, redirects not followed, within the
  /// exchange limit.
  /// The body is read up to maxBody bytes; a read error after the headers
  /// only ends the body. Throws std::runtime_error with describeFailure's text
  /// when no reply arrives.
  response get(const std::string& address, const std::vector<std::string>& headers, std::size_t maxBody) const;

  /// Opens a connection to the API host ahead of the first paste, or keeps
  /// the open one in use: one small request (HEAD /, nothing of the user),
  /// sent only when the API host has had no exchange for KeepWarmAfter, or
  /// when a kept connection was found dead while it sat idle.
  /// Returns at once; nobody waits for the answer.
  void warm() const;

  /// A new easy handle set up as every handle to the service is: TLS trust,
  /// connect-to mapping, the DNS and TLS session share, no signals, no
  /// redirects. Null when libcurl has no handle to give.
  curlEasy transfer() const;

 private:
  class lease;
  void setCommon(CURL* h) const;
  std::chrono::seconds reuseLimit() const;
  CURLcode perform(CURL* h) const;
  bool claimQuiet() const;
  void sendWarm(bool mayResend) const;
  curlEasy take() const;
  void give(curlEasy h) const noexcept;

  serviceHosts Hosts;
  curlList ConnectTo;
  // Declared before the share handle so that they outlive it.
  mutable std::mutex ShareLocks[CURL_LOCK_DATA_LAST];
  // Declared before the pool, so that the pool's handles are cleaned up
  // before the share they use.
  curlShare Share;
  mutable std::mutex PoolLock;
  mutable std::vector<curlEasy> Pool;
  // Steady-clock time of the last exchange begun with the API host.
  mutable std::atomic<std::chrono::steady_clock::rep> LastApiUse;
  // Steady-clock time a kept connection was last found dead.
  mutable std::atomic<std::chrono::steady_clock::rep> LastDeath;
  // Null when no thread could be had: each exchange then runs on its caller's.
  // Declared last, so that its thread ends before anything it uses goes.
  std::unique_ptr<multiDriver> Driver;
};

/// The envelope's data decoder: called with the envelope's "data" (never for
/// JSON null). Throws on a value of the wrong type.
using dataDecoder = std::function<void(const nlohmann::json&)>;

/// GET apiBase+path?query, unwrap the envelope and hand its data to decode.
void biliGet(const apiClient& client, std::string_view path, const queryMap& query, const dataDecoder& decode);

}  // namespace reelkite
