#include "resolve/service.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <string>

#include "http/text.h"
#include "libcurl/connections.h"
#include "libcurl/tls.h"

namespace reelkite {

namespace {

struct bodySink {
  std::string* Body;
  std::size_t Limit;
  std::exception_ptr Error;  // thrown inside the callback, rethrown after the transfer

  std::size_t take(std::string_view data) {
    const std::size_t room = Limit - Body->size();
    if (data.size() > room) {
      // Enough has been read: keep what fits and end the transfer here.
      Body->append(data.substr(0, room));
      return 0;
    }
    Body->append(data);
    return data.size();
  }
};

std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* sink = static_cast<bodySink*>(user);
  return guarded(sink->Error, std::size_t{0}, [&] { return sink->take({data, size * count}); });
}

// libcurl cannot be told that a lock failed, and going on unlocked would be
// worse than stopping: a lock that throws ends the process.
void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) noexcept {
  try {
    static_cast<std::mutex*>(user)[data].lock();
  } catch (...) {
    std::abort();
  }
}
void unlockShare(CURL*, curl_lock_data data, void* user) noexcept { static_cast<std::mutex*>(user)[data].unlock(); }

}  // namespace

std::string formEncode(std::string_view text) { return percentEncode(text, "-_.~", true); }

std::string encodeQuery(const queryMap& query) {
  std::string out;
  for (const auto& [key, values] : query) {
    for (const std::string& value : values) {
      if (!out.empty()) out.push_back('&');
      out += formEncode(key);
      out.push_back('=');
      out += formEncode(value);
    }
  }
  return out;
}

namespace {

using steadyRep = std::chrono::steady_clock::rep;
constexpr steadyRep never = std::numeric_limits<steadyRep>::min();

steadyRep steadyNow() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// Idle connections kept for reuse: over HTTP/1.1 a resolution takes a
// connection per quality at once, and a few may run together.
constexpr long keptConnections = 16;

}  // namespace

apiClient::apiClient(serviceHosts hosts)
    : Hosts(std::move(hosts)),
      ConnectTo(makeList(Hosts.ConnectTo)),
      Share(curl_share_init()),
      LastApiUse(never),
      LastDeath(never) {
  if (!Share) throw std::bad_alloc();
  CURLSH* const s = Share.get();
  // Without its locks the share would be used by many threads unguarded.
  check(curl_share_setopt(s, CURLSHOPT_LOCKFUNC, lockShare), "CURLSHOPT_LOCKFUNC");
  check(curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, unlockShare), "CURLSHOPT_UNLOCKFUNC");
  check(curl_share_setopt(s, CURLSHOPT_USERDATA, ShareLocks), "CURLSHOPT_USERDATA");
  curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  try {
    Driver = std::make_unique<multiDriver>(keptConnections);
  } catch (const std::exception&) {
    // No thread to be had: each exchange runs on its caller's thread, on
    // connections of its own.
  }
}

apiClient::~apiClient() = default;

void apiClient::setCommon(CURL* h) const {
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  check(curl_easy_setopt(h, CURLOPT_SHARE, Share.get()), "CURLOPT_SHARE");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  if (ConnectTo) curl_easy_setopt(h, CURLOPT_CONNECT_TO, ConnectTo.get());
  if (!Hosts.CaFile.empty()) check(curl_easy_setopt(h, CURLOPT_CAINFO, Hosts.CaFile.c_str()), "CURLOPT_CAINFO");
  checkPeers(h);
  shareTrust(h, Hosts.CaFile);
}

curlEasy apiClient::transfer() const {
  curlEasy h{curl_easy_init()};
  if (h) setCommon(h.get());
  return h;
}

// A handle out of the pool for one exchange; it goes back on every way out.
class apiClient::lease {
 public:
  explicit lease(const apiClient& owner) : Owner(owner), Handle(owner.take()) {}
  ~lease() { Owner.give(std::move(Handle)); }
  lease(const lease&) = delete;
  lease& operator=(const lease&) = delete;
  CURL* get() const { return Handle.get(); }

 private:
  const apiClient& Owner;
  curlEasy Handle;
};

curlEasy apiClient::take() const {
  {
    const std::lock_guard lock{PoolLock};
    if (!Pool.empty()) {
      curlEasy h = std::move(Pool.back());
      Pool.pop_back();
      return h;
    }
  }
  return newEasy();
}

void apiClient::give(curlEasy h) const noexcept {
  // Options go back to their defaults, so that nothing in the pool points at
  // a request's freed header list or error buffer; open connections stay.
  curl_easy_reset(h.get());
  try {
    const std::lock_guard lock{PoolLock};
    Pool.push_back(std::move(h));
  } catch (...) {
    // No room in the pool: the handle is closed instead of kept.
  }
}

// The longest a kept connection may have been idle to be used: the idle
// limit, and never one that was idle already when a kept connection was
// last found dead. Those went quiet on the network that changed: found one
// by one, each would cost a request the time it takes to find it.
std::chrono::seconds apiClient::reuseLimit() const {
  const steadyRep death = LastDeath.load();
  if (death == never) return Hosts.IdleLimit;
  const auto since = std::chrono::floor<std::chrono::seconds>(std::chrono::steady_clock::duration(steadyNow() - death));
  return std::min(Hosts.IdleLimit, since);
}

CURLcode apiClient::perform(CURL* h) const {
  if (!Driver || !Driver->usable()) return curl_easy_perform(h);
  shareConnections(h, reuseLimit());
  return Driver->run(h);
}

// Claims the keep-warm request when the API host has been quiet long enough;
// of callers at the same moment, one gets it.
bool apiClient::claimQuiet() const {
  const steadyRep now = steadyNow();
  const steadyRep quiet = std::chrono::duration_cast<std::chrono::steady_clock::duration>(Hosts.KeepWarmAfter).count();
  steadyRep last = LastApiUse.load();
  while (last == never || now - last >= quiet) {
    if (LastApiUse.compare_exchange_weak(last, now)) return true;
  }
  return false;
}

void apiClient::warm() const {
  if (!Driver) return;
  // A kept connection its probes found dead is replaced at once, whenever
  // the host was last used: the next paste then finds a live one.
  if (lostKeptConnection()) {
    LastApiUse.store(steadyNow());
  } else if (!claimQuiet()) {
    return;
  }
  sendWarm(true);
}

void apiClient::sendWarm(bool mayResend) const {
  try {
    curlEasy h = newEasy();
    CURL* const e = h.get();
    setCommon(e);
    curlList list = makeList(browserHeaders(Hosts.Referer));
    check(curl_easy_setopt(e, CURLOPT_URL, (Hosts.ApiBase + "/").c_str()), "CURLOPT_URL");
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(Hosts.ExchangeLimit.count()));
    shareConnections(e, reuseLimit());
    auto sends = std::make_shared<sendWatch>();
    watchSends(e, *sends);
    watchGoAway(e, *sends);
    // One that died on a dead kept connection marks the death, as a
    // paste's request does; it and one the server never processed go
    // once more.
    Driver->launch(std::move(h), std::move(list), [this, sends, mayResend](CURL* done, CURLcode rc) {
      if (!mayResend) return;
      const resend why = whyResend(done, rc, *sends);
      if (why == resend::no) return;
      if (why == resend::connectionDied) LastDeath.store(steadyNow());
      sendWarm(false);
    });
  } catch (const std::exception&) {
    // Then the first paste opens the connection itself.
  }
}

apiClient::response apiClient::get(const std::string& address, const std::vector<std::string>& headers,
                                   std::size_t maxBody) const {
  const lease handle{*this};
  CURL* const e = handle.get();
  setCommon(e);
  response out;
  bodySink sink{&out.Body, maxBody, nullptr};
  char errorBuffer[CURL_ERROR_SIZE] = {};
  const curlList list = makeList(headers);
  check(curl_easy_setopt(e, CURLOPT_URL, address.c_str()), "CURLOPT_URL");
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer);

  if (address.starts_with(Hosts.ApiBase + "/")) LastApiUse.store(steadyNow());
  const auto deadline = std::chrono::steady_clock::now() + Hosts.ExchangeLimit;
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(Hosts.ExchangeLimit.count()));
  sendWatch sends;
  watchSends(e, sends);
  watchGoAway(e, sends);
  CURLcode rc = perform(e);
  if (sink.Error) std::rethrow_exception(sink.Error);
  // A kept connection that died while it sat idle fails the request sent on
  // it before anybody answered, and an HTTP/2 server that drains its
  // connection refuses the streams it will not begin: either goes once
  // more, in what is left of the limit, on a new or another live
  // connection. Nothing answered is sent again, nothing a third time.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (const resend why = whyResend(e, rc, sends); why != resend::no) {
    if (why == resend::connectionDied) LastDeath.store(steadyNow());
    if (left.count() > 0) {
      out.Body.clear();
      errorBuffer[0] = '\0';
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
      watchSends(e, sends);
      watchGoAway(e, sends);
      rc = perform(e);
      if (sink.Error) std::rethrow_exception(sink.Error);
    }
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK && sends.Sends > 1 &&
      (!errorBuffer[0] || std::string_view{errorBuffer}.starts_with("operation aborted by pre-request callback"))) {
    // Stopped where libcurl would have sent it again, after a failure it
    // told nothing of: a stream the server refused, or a connection closed.
    std::snprintf(errorBuffer, sizeof errorBuffer, "%s",
                  "the request ended before any answer (its connection closed or its stream was refused)");
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  // A reply whose headers arrived counts as a reply: a body cut short by the
  // limit, the clock or the peer only ends what is read.
  if (rc != CURLE_OK && status == 0) throw std::runtime_error(describeFailure(address, rc, errorBuffer));
  out.Status = status;
  out.Location = headerValue(e, "Location");
  return out;
}

namespace {

constexpr std::size_t replyLimit = 4 * 1024 * 1024;
constexpr int depthLimit = 10'000;

// Invalid UTF-8 bytes become U+FFFD, as a lenient decoder reads them.
std::string validUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length;
    if (decodeUtf8(text, i, length)) {
      out.append(text.substr(i, length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += length;
  }
  return out;
}

// The whole reply as JSON, or nullopt when it is none (syntax, nesting too deep).
std::optional<nlohmann::json> parseReply(const std::string& body) {
  try {
    const nlohmann::json::parser_callback_t limitDepth = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
      if (depth > depthLimit) throw std::runtime_error("nesting too deep");
      return true;
    };
    return nlohmann::json::parse(validUtf8(body), limitDepth);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string abnormal(long status) {
  return "B 站返回了异常内容 (HTTP " + std::to_string(status) + ")，可能被风控，请稍后再试";
}

}  // namespace

void biliGet(const apiClient& client, std::string_view path, const queryMap& query, const dataDecoder& decode) {
  const serviceHosts& hosts = client.hosts();
  const std::string address = hosts.ApiBase + std::string{path} + "?" + encodeQuery(query);
  apiClient::response reply;
  try {
    reply = client.get(address, browserHeaders(hosts.Referer), replyLimit);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error("无法连接 B 站：" + std::string{e.what()});
  }

  const auto envelope = parseReply(reply.Body);
  if (!envelope || !envelope->is_object()) throw std::runtime_error(abnormal(reply.Status));
  std::int64_t code = 0;
  std::string message;
  if (const auto it = envelope->find("code"); it != envelope->end() && !it->is_null()) {
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      throw std::runtime_error(abnormal(reply.Status));
    }
    if (!it->is_number_integer()) throw std::runtime_error(abnormal(reply.Status));
    code = it->get<std::int64_t>();
  }
  if (const auto it = envelope->find("message"); it != envelope->end() && !it->is_null()) {
    if (!it->is_string()) throw std::runtime_error(abnormal(reply.Status));
    message = it->get<std::string>();
  }
  if (code != 0) throw userError(message + " (" + std::to_string(code) + ")");

  const auto data = envelope->find("data");
  if (data == envelope->end()) throw std::runtime_error("unexpected end of JSON input");
  if (data->is_null()) return;
  decode(*data);
}

}  // namespace reelkite
