#include "libcurl/tls.h"

// Before OpenSSL's headers, as it brings in windows.h.
#ifdef _WIN32
#include "libcurl/windows_trust.h"
#endif

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "libcurl/curl.h"

namespace reelkite {

namespace {

using caStore = std::unique_ptr<X509_STORE, freedBy<X509_STORE_free>>;

// The certificates of one CA file, parsed once into one store that every
// connection's TLS context holds a reference to. OpenSSL guards a store
// with a lock of its own, so connections on any thread may look up in it.
// Null when the file cannot be read: libcurl then loads it itself and
// reports the failure in its own words.
caStore load(const std::string& file) {
  caStore store{X509_STORE_new()};
  if (!store) return nullptr;
  if (X509_STORE_load_file(store.get(), file.c_str()) != 1) return nullptr;
  if (sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get())) == 0) return nullptr;
  // What libcurl sets on the store it would have made itself.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

// One entry per file for the life of the process: the program uses one
// bundle (on Windows none), tests one CA each.
X509_STORE* storeOf(const std::string& file) {
  static std::mutex lock;
  static auto* const loaded = new std::map<std::string, caStore>();
  const std::lock_guard hold{lock};
  auto found = loaded->find(file);
  if (found == loaded->end()) found = loaded->emplace(file, load(file)).first;
  return found->second.get();
}

bool libcurlOnOpenSsl() {
  static const bool yes = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info && info->ssl_version && std::string_view{info->ssl_version}.starts_with("OpenSSL/3");
  }();
  return yes;
}

// The file the store is made from: the one given, else libcurl's bundle;
// empty on Windows, where libcurl has none.
std::string trustFile(const std::string& caFile) {
  if (!caFile.empty()) return caFile;
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return info && info->cainfo ? info->cainfo : std::string{};
}

// The store a connection checks the server's chain against: the shared one
// of caFile's certificates, or null on Windows, with no CA file given, where
// Windows checks it. None where libcurl does not run on OpenSSL or the file
// cannot be read.
std::optional<X509_STORE*> trustFor(const std::string& caFile) {
  if (!libcurlOnOpenSsl()) return std::nullopt;
  const std::string file = trustFile(caFile);
#ifdef _WIN32
  if (file.empty()) return nullptr;
#else
  if (file.empty()) return std::nullopt;
#endif
  X509_STORE* store = storeOf(file);
  if (!store) return std::nullopt;
  return store;
}

void applyTrust(SSL_CTX* ctx, X509_STORE* store) {
  if (store) {
    SSL_CTX_set1_cert_store(ctx, store);
    return;
  }
#ifdef _WIN32
  verifyWithWindows(ctx);
#endif
}

// libcurl makes an SSL_CTX for every connection and calls these before the
// handshake; it loads nothing itself, as it was given no CA file.
CURLcode onSslContext(CURL*, void* context, void* store) noexcept {
  applyTrust(static_cast<SSL_CTX*>(context), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

// What a read-ahead connection's context gets: the store and the amount.
struct readAhead {
  X509_STORE* Store;
  std::size_t Bytes;
};

// One entry per store and amount for the life of the process, as the
// stores themselves: the program reads ahead one amount, as do the tests.
readAhead* readAheadOf(X509_STORE* store, std::size_t bytes) {
  static std::mutex lock;
  static auto* const made = new std::map<std::pair<X509_STORE*, std::size_t>, readAhead>();
  const std::lock_guard hold{lock};
  return &made->try_emplace({store, bytes}, readAhead{store, bytes}).first->second;
}

CURLcode onRelaySslContext(CURL*, void* context, void* data) noexcept {
  auto* ctx = static_cast<SSL_CTX*>(context);
  const auto* ahead = static_cast<const readAhead*>(data);
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, ahead->Bytes);
  applyTrust(ctx, ahead->Store);
  return CURLE_OK;
}

// libcurl then calls back with data for every new TLS context, instead of
// loading a CA file into it.
bool useContext(CURL* h, curl_ssl_ctx_callback callback, void* data) {
  if (curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, callback) != CURLE_OK) return false;
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, data);
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  return true;
}

}  // namespace

void loadTrust(const std::string& caFile) noexcept {
  try {
    trustFor(caFile);
  } catch (...) {
    // Out of memory: the first connection tries again.
  }
}

bool shareTrust(CURL* h, const std::string& caFile) {
  const std::optional<X509_STORE*> store = trustFor(caFile);
  return store && useContext(h, onSslContext, *store);
}

bool tuneTls(CURL* h, const std::string& caFile, std::size_t readAheadBytes) {
  const std::optional<X509_STORE*> store = trustFor(caFile);
  return store && useContext(h, onRelaySslContext, readAheadOf(*store, readAheadBytes));
}

bool tlsPending(CURL* h) {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info ||
      info->backend != CURLSSLBACKEND_OPENSSL || !info->internals) {
    return false;
  }
  return SSL_has_pending(static_cast<SSL*>(info->internals)) == 1;
}

void handshakeWaker::wake() noexcept {
  const std::lock_guard hold{Lock};
  if (Multi) curl_multi_wakeup(Multi);
}

void handshakeWaker::set(CURLM* m) noexcept {
  const std::lock_guard hold{Lock};
  Multi = m;
}

checksAside::checksAside(CURLM* m) noexcept {
  try {
    Waker = std::make_shared<handshakeWaker>(m);
  } catch (...) {
    return;  // checks stay in the handshake
  }
#ifdef _WIN32
  judgeAside(Waker.get());
#endif
}

checksAside::~checksAside() {
#ifdef _WIN32
  judgeAside(nullptr);
#endif
  wakes(nullptr);
}

void checksAside::wakes(CURLM* m) noexcept {
  if (Waker) Waker->set(m);
}

}  // namespace reelkite
