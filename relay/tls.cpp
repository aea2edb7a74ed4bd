#include "relay/tls.h"

#ifdef REELKITE_OPENSSL

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "resolve/curl.h"

namespace reelkite {

namespace {

// Four records of 16 KiB and their framing: one recv fetches what would
// otherwise take eight (each record's header, then its body).
constexpr std::size_t readAheadBytes = 4 * (16 * 1024 + 512);

// The certificates of one CA file, parsed once and never changed again, so
// that any number of threads may add them to their own stores.
struct caCertificates {
  std::vector<std::unique_ptr<X509, freedBy<X509_free>>> Certificates;
};

// Null when the file cannot be read: libcurl then loads it itself and reports
// the failure in its own words.
std::shared_ptr<const caCertificates> load(const std::string& file) {
  const std::unique_ptr<X509_STORE, freedBy<X509_STORE_free>> store{X509_STORE_new()};
  if (!store || X509_STORE_load_file(store.get(), file.c_str()) != 1) return nullptr;
  auto out = std::make_shared<caCertificates>();
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* c = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (c && X509_up_ref(c) == 1) out->Certificates.emplace_back(c);
  }
  if (out->Certificates.empty()) return nullptr;
  return out;
}

// One entry per file for the life of the process: the program uses one
// bundle, tests one CA each.
const caCertificates* certificatesOf(const std::string& file) {
  static std::mutex lock;
  static auto* const loaded = new std::map<std::string, std::shared_ptr<const caCertificates>>();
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

// libcurl makes an SSL_CTX for every connection and calls this before the
// handshake; it loads nothing itself, as it was given no CA file.
CURLcode onSslContext(CURL*, void* context, void* user) noexcept {
  auto* ctx = static_cast<SSL_CTX*>(context);
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, readAheadBytes);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const auto& c : static_cast<const caCertificates*>(user)->Certificates) {
    if (X509_STORE_add_cert(store, c.get()) != 1) return CURLE_OUT_OF_MEMORY;
  }
  return CURLE_OK;
}

}  // namespace

bool tuneTls(CURL* h, const std::string& caFile) {
  if (!libcurlOnOpenSsl()) return false;
  std::string file = caFile;
  if (file.empty()) {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (!info->cainfo) return false;
    file = info->cainfo;
  }
  const caCertificates* certificates = certificatesOf(file);
  if (!certificates) return false;
  if (curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, onSslContext) != CURLE_OK) return false;
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, certificates);
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  return true;
}

bool tlsPending(CURL* h) {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info ||
      info->backend != CURLSSLBACKEND_OPENSSL || !info->internals) {
    return false;
  }
  return SSL_has_pending(static_cast<SSL*>(info->internals)) == 1;
}

}  // namespace reelkite

#else

namespace reelkite {

bool tuneTls(CURL*, const std::string&) { return false; }

bool tlsPending(CURL*) { return false; }

}  // namespace reelkite

#endif
