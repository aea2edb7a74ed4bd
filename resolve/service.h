#pragma once
// The one way of talking to the video service: host names, the shared HTTP
// client and the envelope every API reply comes in.

#include <curl/curl.h>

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

namespace reelkite {

/// The service's host names, fixed at build time, plus what tests use to
/// point the same names at a fake (never set by the shipped program).
struct serviceHosts {
  std::string ApiBase = "https://api.bilibili.com";
  std::string Referer = "https://www.bilibili.com/";
  std::string ShortLinkHost = "b23.tv";
  std::vector<std::string> RelaySuffixes = {".bilivideo.com", ".hdslb.com", ".bilibili.com"};

  /// libcurl CURLOPT_CONNECT_TO entries ("HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT").
  std::vector<std::string> ConnectTo;
  /// A CA bundle to trust instead of the system's.
  std::string CaFile;
};

inline constexpr std::string_view browserUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0 Safari/537.36";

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

struct curlEasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using curlEasy = std::unique_ptr<CURL, curlEasyDeleter>;
struct curlListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using curlList = std::unique_ptr<curl_slist, curlListDeleter>;

/// A libcurl list of the lines, in order.
curlList makeList(const std::vector<std::string>& lines);

/// The first value of a header of the last reply a handle received, without
/// surrounding white space (libcurl hands back an empty value as "\r");
/// empty when the header is absent.
std::string headerValue(CURL* h, const char* name);

/// What libcurl reported: "Get \"<address>\": <reason>".
std::string describeFailure(std::string_view address, CURLcode rc, const char* errorBuffer);

/// The shared client for the service: safe for many threads at once, reuses
/// connections through a pool of easy handles, shares DNS and TLS sessions.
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

  /// One GET with the given extra headers, redirects not followed, 20 s in all.
  /// The body is read up to maxBody bytes; a read error after the headers
  /// only ends the body. Throws std::runtime_error with describeFailure's text
  /// when no reply arrives.
  response get(const std::string& address, const std::vector<std::string>& headers, std::size_t maxBody) const;

  /// Applies what every handle to the service shares: TLS trust, connect-to
  /// mapping, the DNS and TLS session share, no signals, no redirects.
  void applyCommon(CURL* h) const;

 private:
  class lease;
  curlEasy take() const;
  void give(curlEasy h) const noexcept;

  serviceHosts Hosts;
  curlList ConnectTo;
  // Declared before the share handle so that they outlive it.
  mutable std::mutex ShareLocks[CURL_LOCK_DATA_LAST];
  CURLSH* Share = nullptr;
  mutable std::mutex PoolLock;
  mutable std::vector<curlEasy> Pool;
};

/// The envelope's data decoder: called with the envelope's "data" (never for
/// JSON null). Throws on a value of the wrong type.
using dataDecoder = std::function<void(const nlohmann::json&)>;

/// GET apiBase+path?query, unwrap the envelope and hand its data to decode.
void biliGet(const apiClient& client, std::string_view path, const queryMap& query, const dataDecoder& decode);

}  // namespace reelkite
