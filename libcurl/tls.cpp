#include "libcurl/tls.h"

// Before OpenSSL's headers, which take back the names wincrypt.h defines.
#ifdef _WIN32
#include <windows.h>
// After windows.h, whose types it uses.
#include <wincrypt.h>
#endif

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "libcurl/curl.h"

namespace reelkite {

namespace {

using caStore = std::unique_ptr<X509_STORE, freedBy<X509_STORE_free>>;

#ifdef _WIN32

// Whether a certificate of the system's root store vouches for servers now,
// as libcurl decides for CURLSSLOPT_NATIVE_CA: in its time, allowed to sign
// certificates, and good for server authentication by its own extension or
// by the properties Windows keeps beside it (an administrator may narrow a
// root's uses there). usage is room for the list of uses, kept between calls.
bool vouchesForServers(PCCERT_CONTEXT cert, const FILETIME& now, std::vector<unsigned char>& usage) {
  if (CompareFileTime(&cert->pCertInfo->NotBefore, &now) > 0 || CompareFileTime(&now, &cert->pCertInfo->NotAfter) > 0) {
    return false;
  }
  BYTE keyUsage[2] = {};
  if (CertGetIntendedKeyUsage(cert->dwCertEncodingType, cert->pCertInfo, keyUsage, sizeof keyUsage)) {
    if ((keyUsage[0] & CERT_KEY_CERT_SIGN_KEY_USAGE) == 0) return false;
  } else if (GetLastError() != 0) {
    return false;
  }
  DWORD size = 0;
  if (!CertGetEnhancedKeyUsage(cert, 0, nullptr, &size)) return false;
  usage.resize(std::max<std::size_t>(size, sizeof(CERT_ENHKEY_USAGE)));
  auto* uses = reinterpret_cast<CERT_ENHKEY_USAGE*>(usage.data());
  if (!CertGetEnhancedKeyUsage(cert, 0, uses, &size)) return false;
  // No list at all means every use; an empty one, none.
  if (uses->cUsageIdentifier == 0) return static_cast<HRESULT>(GetLastError()) == CRYPT_E_NOT_FOUND;
  for (DWORD i = 0; i < uses->cUsageIdentifier; ++i) {
    if (std::string_view{uses->rgpszUsageIdentifier[i]} == szOID_PKIX_KP_SERVER_AUTH) return true;
  }
  return false;
}

// The roots of the system's store that vouch for servers: the machine's, the
// user's and those the organisation's policy adds. False when none could be
// added.
bool addSystemRoots(X509_STORE* store) {
  const HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
  if (!roots) return false;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  std::vector<unsigned char> usage;
  bool added = false;
  // Each call frees the certificate it is given; the last returns null.
  for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(roots, nullptr); cert;
       cert = CertEnumCertificatesInStore(roots, cert)) {
    if (!vouchesForServers(cert, now, usage)) continue;
    const unsigned char* der = cert->pbCertEncoded;
    X509* parsed = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (!parsed) continue;
    // Windows may hold a certificate twice, which OpenSSL's store refuses.
    if (X509_STORE_add_cert(store, parsed) == 1) added = true;
    X509_free(parsed);
  }
  CertCloseStore(roots, 0);
  return added;
}

#endif

// The certificates of one CA file, parsed once into one store that every
// connection's TLS context holds a reference to. OpenSSL guards a store
// with a lock of its own, so connections on any thread may look up in it.
// Null when the file cannot be read: libcurl then loads it itself and
// reports the failure in its own words.
// An empty file names the system's trusted CAs, which only Windows keeps
// outside a file.
caStore load(const std::string& file) {
  caStore store{X509_STORE_new()};
  if (!store) return nullptr;
#ifdef _WIN32
  if (file.empty()) {
    if (!addSystemRoots(store.get())) return nullptr;
  } else if (X509_STORE_load_file(store.get(), file.c_str()) != 1) {
    return nullptr;
  }
#else
  if (X509_STORE_load_file(store.get(), file.c_str()) != 1) return nullptr;
#endif
  if (sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get())) == 0) return nullptr;
  // What libcurl sets on the store it would have made itself.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

// One entry per file for the life of the process: the program uses one
// bundle (on Windows the system's store), tests one CA each.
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
// on Windows, where libcurl has none, empty for the system's store.
std::string trustFile(const std::string& caFile) {
  if (!caFile.empty()) return caFile;
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return info && info->cainfo ? info->cainfo : std::string{};
}

// Whether a store can be made for caFile's trust at all.
bool hasSource([[maybe_unused]] const std::string& file) {
#ifdef _WIN32
  return true;
#else
  return !file.empty();
#endif
}

// What libcurl does for h when the shared store cannot be had: on Windows,
// with no CA file given, it reads the system's store for each connection.
void leaveToLibcurl([[maybe_unused]] CURL* h, [[maybe_unused]] const std::string& caFile) {
#ifdef _WIN32
  if (caFile.empty()) curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
}

// libcurl makes an SSL_CTX for every connection and calls these before the
// handshake; it loads nothing itself, as it was given no CA file.
CURLcode onSslContext(CURL*, void* context, void* store) noexcept {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(context), static_cast<X509_STORE*>(store));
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

CURLcode onRelaySslContext(CURL* h, void* context, void* data) noexcept {
  auto* ctx = static_cast<SSL_CTX*>(context);
  const auto* ahead = static_cast<const readAhead*>(data);
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, ahead->Bytes);
  return onSslContext(h, context, ahead->Store);
}

// The shared store of caFile's certificates; null where libcurl does not
// run on OpenSSL or the file cannot be read.
X509_STORE* sharedStore(const std::string& caFile) {
  if (!libcurlOnOpenSsl()) return nullptr;
  const std::string file = trustFile(caFile);
  return hasSource(file) ? storeOf(file) : nullptr;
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
    if (!libcurlOnOpenSsl()) return;
    const std::string file = trustFile(caFile);
    if (hasSource(file)) storeOf(file);
  } catch (...) {
    // Out of memory: the first connection tries again.
  }
}

bool shareTrust(CURL* h, const std::string& caFile) {
  X509_STORE* store = sharedStore(caFile);
  if (store && useContext(h, onSslContext, store)) return true;
  leaveToLibcurl(h, caFile);
  return false;
}

bool tuneTls(CURL* h, const std::string& caFile, std::size_t readAheadBytes) {
  X509_STORE* store = sharedStore(caFile);
  if (store && useContext(h, onRelaySslContext, readAheadOf(store, readAheadBytes))) return true;
  leaveToLibcurl(h, caFile);
  return false;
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
