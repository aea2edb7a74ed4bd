#include "relay/relay.h"

#include <atomic>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <exception>
#include <memory>
#include <optional>

#include "http/request.h"
#include "http/text.h"
#include "libcurl/connections.h"
#include "relay/downloads.h"
#include "relay/drive.h"

namespace reelkite {

namespace {

bool unsafeNameChar(char c) {
  switch (c) {
    case '\\':
    case '/':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
    case '\r':
    case '\n': return true;
    default: return false;
  }
}

bool badPercentEscape(std::string_view text) {
  for (std::size_t at = text.find('%'); at != std::string_view::npos; at = text.find('%', at + 1)) {
    if (!percentDecode(text.substr(at, 3), false)) return true;
  }
  return false;
}

}  // namespace

curlUrl allowedAddress(std::string_view address, const std::vector<std::string>& suffixes) {
  if (hasAsciiControl(address)) return nullptr;
  const std::size_t query = address.find('?');
  const std::size_t fragment = address.find('#');
  if (badPercentEscape(address.substr(0, std::min(query, fragment))) ||
      (fragment != std::string_view::npos && badPercentEscape(address.substr(fragment)))) {
    return nullptr;
  }
  curlUrl url{curl_url()};
  if (!url) throw std::bad_alloc();
  const std::string text{address};
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_ALLOW_SPACE | CURLU_URLENCODE) != CURLUE_OK) {
    return nullptr;
  }
  if (urlPart(url.get(), CURLUPART_SCHEME) != "https") return nullptr;
  const auto host = urlPart(url.get(), CURLUPART_HOST);
  if (!host || !hostAllowed(*host, suffixes)) return nullptr;
  // Neither a fragment nor credentials go upstream: libcurl would turn a
  // user name and password in the address into an Authorization header.
  curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_OPTIONS, nullptr, 0);
  return url;
}

namespace {

// One relay: the browser's reply, the upstream handle and where the copy stands.
struct relayState final : browserSide {
  relayState(reply& browser, CURL* upstream, downloadCounter& downloads, std::string disposition, bool decoding,
             std::size_t gatherBytes)
      : Browser(browser),
        Upstream(upstream),
        Downloads(downloads),
        Disposition(std::move(disposition)),
        Decoding(decoding),
        GatherBytes(gatherBytes) {}

  reply& Browser;
  CURL* Upstream;
  downloadCounter& Downloads;
  std::string Disposition;
  bool Decoding;  // gzip was offered, so a coded reply arrives decoded
  std::size_t GatherBytes;
  std::optional<countedDownload> Counted;
  std::exception_ptr Error;  // thrown inside a callback, rethrown after the transfer
  std::string Gathered;      // body bytes not yet written to the browser
  std::uint64_t Received = 0;

  bool gone() override { return Browser.peerGone(); }
  int socket() const override { return static_cast<int>(Browser.socket()); }
  std::uint64_t received() const override { return Received; }

  // Writes what has been gathered; false once the browser is gone.
  bool flush() override {
    if (Gathered.empty()) return true;
    const bool written = Browser.write(Gathered);
    Gathered.clear();
    return written;
  }

  bool gather(std::string_view piece) {
    if (Gathered.capacity() < GatherBytes) Gathered.reserve(GatherBytes);
    if (Gathered.size() + piece.size() > GatherBytes && !flush()) return false;
    if (piece.size() >= GatherBytes) return Browser.write(piece);
    Gathered.append(piece);
    return true;
  }

  // Passes the upstream status and headers on; counts the relay from here.
  bool startReply() {
    Counted.emplace(Downloads);
    long status = 0;
    curl_easy_getinfo(Upstream, CURLINFO_RESPONSE_CODE, &status);
    std::optional<std::uint64_t> length;
    const std::string contentLength = headerValue(Upstream, "Content-Length");
    const std::string coding = headerValue(Upstream, "Content-Encoding");
    const bool decoded = Decoding && !coding.empty() && coding != "identity";
    if (!contentLength.empty() && !decoded) {
      if (const auto n = parseInt64(contentLength); n && *n >= 0) length = static_cast<std::uint64_t>(*n);
    }
    for (const char* name : {"Content-Range", "Accept-Ranges"}) {
      if (const std::string value = headerValue(Upstream, name); !value.empty()) Browser.set(name, value);
    }
    Browser.set("Content-Type", "video/mp4");
    Browser.set("Content-Disposition", Disposition);
    return Browser.start(static_cast<unsigned>(status), length);
  }

  // The reply goes on as soon as its header is complete, so that the browser
  // and the count do not wait for the first byte of the body.
  std::size_t header(std::string_view line) {
    Received += line.size();
    if (Browser.started() || (line != "\r\n" && line != "\n")) return line.size();
    long status = 0;
    curl_easy_getinfo(Upstream, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return line.size();  // an interim reply; the final one follows
    return startReply() ? line.size() : 0;
  }

  std::size_t body(std::string_view data) {
    Received += data.size();
    if (!Browser.started() && !startReply()) return 0;
    if (Browser.headOnly()) return 0;  // headers were all that was asked for
    return gather(data) ? data.size() : 0;
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto* self = static_cast<relayState*>(user);
    return guarded(self->Error, std::size_t{0}, [&] { return self->header({data, size * count}); });
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto* self = static_cast<relayState*>(user);
    return guarded(self->Error, std::size_t{0}, [&] { return self->body({data, size * count}); });
  }
};

// Hands the memory relays freed back to the system once the last running
// relay ends; glibc would keep it. While other relays run, their buffers
// soon take it again, so trimming then would only cost page faults.
class memoryRelease {
 public:
  memoryRelease() noexcept { Running.fetch_add(1); }
  ~memoryRelease() {
    if (Running.fetch_sub(1) != 1) return;
#ifdef __GLIBC__
    malloc_trim(0);
#endif
  }
  memoryRelease(const memoryRelease&) = delete;
  memoryRelease& operator=(const memoryRelease&) = delete;

 private:
  static inline std::atomic<int> Running{0};
};

}  // namespace

bool hostAllowed(std::string_view host, const std::vector<std::string>& suffixes) {
  const std::string lowered = asciiLower(host);
  for (const std::string& suffix : suffixes) {
    if (lowered.size() >= suffix.size() && lowered.ends_with(suffix)) return true;
  }
  return false;
}

std::string cleanName(std::string_view name) {
  name = trimSpace(name);
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!unsafeNameChar(name[i])) {
      out.push_back(name[i]);
      continue;
    }
    out.push_back('_');
    while (i + 1 < name.size() && unsafeNameChar(name[i + 1])) ++i;
  }
  if (out.empty()) return "video.mp4";
  if (out.size() > nameLimit) {
    // Cut at a character boundary, and keep the extension the browser saves by.
    const std::string_view tail = std::string_view{out}.substr(out.size() - 4);
    const std::string kept = asciiLower(tail) == ".mp4" ? std::string{tail} : std::string{};
    // Step back at most three bytes: a character is at most four long, and
    // bytes that are not UTF-8 are cut where they lie.
    const std::size_t limit = nameLimit - kept.size();
    std::size_t cut = limit;
    while (limit - cut < 3 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    // The cut may leave white space at the end, which the start never has.
    std::string stem{trimSpace(std::string_view{out}.substr(0, cut))};
    out = std::move(stem) + kept;
  }
  return out;
}

std::string encodeName(std::string_view name) { return percentEncode(name, "-._~$&+:=@", false); }

void handleDownload(const apiClient& client, const relaySettings& settings, downloadCounter& downloads, reply& w,
                    const request& req) {
  // Declared first, so that it runs last, once the relay's buffers are freed.
  const memoryRelease release;
  const std::string_view query = requestQuery(req);
  const curlUrl url = allowedAddress(queryValue(query, "u"), client.hosts().RelaySuffixes);
  if (!url) return errorReply(w, 400, "不支持的下载地址");
  const std::string name = cleanName(queryValue(query, "name"));
  const std::string address = urlPart(url.get(), CURLUPART_URL).value_or(std::string{});
  const std::string range{req[http::field::range]};

  const curlEasy upstream = client.transfer();
  if (!upstream) return errorReply(w, 502, "下载失败：out of memory");
  CURL* const h = upstream.get();
  // One large stream per connection: HTTP/2's framing and flow control only
  // cost here, and each relay has a connection of its own anyway.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  std::vector<std::string> lines = browserHeaders(client.hosts().Referer);
  if (!range.empty()) lines.push_back("Range: " + range);
  const curlList headers = makeList(lines);
  char errorBuffer[CURL_ERROR_SIZE] = {};

  // Declared after the handle: the count goes down before the transfer is closed.
  transferDriver driver{settings, h, client.hosts().CaFile};
  relayState state{
      w, h, downloads, "attachment; filename*=UTF-8''" + encodeName(name), range.empty(), settings.GatherBytes};
  check(curl_easy_setopt(h, CURLOPT_CURLU, url.get()), "CURLOPT_CURLU");
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (range.empty()) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(client.hosts().ConnectLimit.count()));
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, settings.CopyBuffer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, relayState::onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, relayState::onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  // Its own connection, never sent twice; watched for the limits a request
  // waiting for its answer has, and a quiet one after.
  sendWatch sends;
  watchSends(h, sends);

  const CURLcode rc = driver.run(state);
  if (state.Error) std::rethrow_exception(state.Error);
  if (w.started()) {
    // What arrived before a break still goes out: the browser keeps every
    // byte the video server sent, and a resumed download starts after them.
    const bool flushed = state.flush();
    if (rc == CURLE_OK && flushed) w.finish();
    return;  // a copy that broke off ends here; the connection will be closed
  }
  if (rc == CURLE_OK) {
    // A reply without a body never reached the body callback.
    if (state.startReply()) w.finish();
    return;
  }
  errorReply(w, 502, "下载失败：" + describeFailure(address, rc, errorBuffer));
}

}  // namespace reelkite
