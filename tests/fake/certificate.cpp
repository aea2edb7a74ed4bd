/*
 * Makes a throwaway certificate authority and a server certificate signed by it with OpenSSL, and
 * keeps text in uniquely named temporary files. makeTestCertificates builds a key and an unsigned
 * certificate for each of the two, adds issuer and extensions, signs last and returns PEM text.
 * Owned OpenSSL objects sit in unique_ptrs that free them, and failed calls go through check,
 * which throws with OpenSSL's own error text. tempFile enters its path in a process-wide list, so
 * that a file whose object is never destroyed is still removed at a normal exit.
 */
#include "tests/fake/certificate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

namespace reelkite::fake {
namespace {

// The free function is a template argument, so the deleter carries no state; unique_ptr does not
// call it for a null pointer.
template <class T, void (*Free)(T*)>
struct freeWith {
  void operator()(T* p) const { Free(p); }
};
using keyPtr = std::unique_ptr<EVP_PKEY, freeWith<EVP_PKEY, EVP_PKEY_free>>;
using certPtr = std::unique_ptr<X509, freeWith<X509, X509_free>>;
using extensionPtr = std::unique_ptr<X509_EXTENSION, freeWith<X509_EXTENSION, X509_EXTENSION_free>>;
using bioPtr = std::unique_ptr<BIO, freeWith<BIO, BIO_free_all>>;

constexpr long hour = 60L * 60;
constexpr long day = 24 * hour;

constexpr const char* serverNames =
    "DNS:api.bilibili.com,DNS:*.bilibili.com,DNS:b23.tv,DNS:*.bilivideo.com,DNS:*.hdslb.com";

// Reports the oldest entry of OpenSSL's error queue for this thread, then empties the queue so
// that leftovers don't show up in a later failure's message.
[[noreturn]] void fail(const char* what) {
  char text[256] = "no detail";
  if (unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  throw std::runtime_error(std::string("test certificate: ") + what + ": " + text);
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

keyPtr newKey() {
  keyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EC key generation");
  return key;
}

void setRandomSerial(X509* cert) {
  std::uint64_t serial = 0;
  check(RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) == 1, "serial number");
  // The shift clears the top bit and the OR sets the lowest: 0 becomes 1, and 4 becomes 3.
  serial = (serial >> 1) | 1;  // positive and never zero
  check(ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), serial) == 1, "serial number");
}

// The name object belongs to the certificate, so entries added here change it in place and nothing
// is freed. The first -1 has OpenSSL measure the string; the second, with the 0, appends the entry
// as a component of its own.
void setSubject(X509* cert, const char* commonName) {
  X509_NAME* name = X509_get_subject_name(cert);
  auto text = reinterpret_cast<const unsigned char*>(commonName);
  check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("reelkite tests"),
                                   -1, -1, 0) == 1,
        "subject");
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, text, -1, -1, 0) == 1, "subject");
}

/// A version 3 certificate for key, valid from an hour ago for ten days;
/// the issuer is set by the caller.
certPtr newCertificate(EVP_PKEY* key, const char* commonName) {
  certPtr cert(X509_new());
  check(cert != nullptr, "X509_new");
  // X.509 counts versions from zero, so 2 means version 3, the one that allows extensions.
  check(X509_set_version(cert.get(), 2) == 1, "version");
  setRandomSerial(cert.get());
  // Offsets are in seconds from now, here -3600 and 864000. The start in the past keeps the
  // certificate valid for a clock that runs a little behind.
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -hour) != nullptr, "notBefore");
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10 * day) != nullptr, "notAfter");
  check(X509_set_pubkey(cert.get(), key) == 1, "public key");
  setSubject(cert.get(), commonName);
  return cert;
}

/// Adds one extension written in the openssl config syntax; issuer may be the
/// certificate itself for a self-signed one.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  // The context tells OpenSSL which certificates a value refers to: "hash" is computed from the
  // subject's public key, and "keyid:always" takes the issuer's key identifier. Both must
  // therefore be far enough built when this is called.
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  extensionPtr ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
  check(ext != nullptr, value);
  // X509_add_ext stores a copy, so ext still owns and frees its own.
  check(X509_add_ext(cert, ext.get(), -1) == 1, value);
}

// The signature covers the whole certificate body, so this must be the last step; a later change
// would invalidate it. X509_sign returns the signature's length, hence the test for more than 0.
void sign(X509* cert, EVP_PKEY* issuerKey) { check(X509_sign(cert, issuerKey, EVP_sha256()) > 0, "signing"); }

std::string pemOf(const std::function<int(BIO*)>& write) {
  bioPtr bio(BIO_new(BIO_s_mem()));
  check(bio != nullptr, "BIO_new");
  check(write(bio.get()) == 1, "PEM encoding");
  char* data = nullptr;
  // The data pointer leads into the BIO's own memory, so the text is copied out before bio frees
  // it.
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string certificatePem(X509* cert) {
  return pemOf([cert](BIO* bio) { return PEM_write_bio_X509(bio, cert); });
}

std::string keyPem(EVP_PKEY* key) {
  // With no cipher given, the key is written unencrypted and can be loaded without a password.
  return pemOf([key](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

}  // namespace

testCertificates makeTestCertificates() {
  keyPtr caKey = newKey();
  certPtr ca = newCertificate(caKey.get(), "reelkite test CA");
  // Issuer and subject are the same name, and the CA's own key signs below: that makes it
  // self-signed.
  check(X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())) == 1, "issuer");
  addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // This goes in before the authority identifier, which is taken from the issuer's, and here the
  // issuer is this same certificate.
  addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  addExtension(ca.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  sign(ca.get(), caKey.get());

  keyPtr serverKey = newKey();
  certPtr server = newCertificate(serverKey.get(), "fake.test");
  // A verifier finds the issuer by name, so this must equal the CA's subject.
  check(X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get())) == 1, "issuer");
  addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  // Clients match the host against these names; with them present, the common name fake.test plays
  // no part.
  addExtension(server.get(), ca.get(), NID_subject_alt_name, serverNames);
  addExtension(server.get(), ca.get(), NID_subject_key_identifier, "hash");
  addExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  sign(server.get(), caKey.get());

  // The CA's key is not returned and is freed here, so nothing further can be signed by this CA.
  return {certificatePem(ca.get()), certificatePem(server.get()), keyPem(serverKey.get())};
}

namespace {

// Files of objects that live until the process ends (a test process's one
// fake, say), removed at its exit all the same; a process that ends by
// _Exit leaves its files behind.
class leftAtExit {
 public:
  static leftAtExit& files() {
    // Made on first use and never deleted, so the list still exists when a tempFile with static
    // storage is destroyed during exit.
    static auto* const all = [] {
      auto* made = new leftAtExit;
      std::atexit([] { files().removeAll(); });
      return made;
    }();
    return *all;
  }
  void add(const std::string& path) {
    const std::lock_guard hold{Lock};
    Paths.insert(path);
  }
  void drop(const std::string& path) {
    const std::lock_guard hold{Lock};
    Paths.erase(path);
  }

 private:
  // The paths stay listed; a tempFile destroyed later finds its file already gone, which is no
  // error for remove.
  void removeAll() {
    const std::lock_guard hold{Lock};
    std::error_code ignored;
    for (const std::string& path : Paths) std::filesystem::remove(path, ignored);
  }
  std::mutex Lock;
  std::set<std::string> Paths;
};

}  // namespace

tempFile::tempFile(std::string_view prefix, std::string_view suffix, std::string_view content) {
  // mkstemps replaces the six X's in front of a suffix of the given length, so ".pem" means 4. It
  // writes the final name into the buffer, which is why a writable, null-terminated copy is made.
  std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "XXXXXX";
  pattern += suffix;
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkstemps(name.data(), static_cast<int>(suffix.size()));
  if (fd < 0) throw std::runtime_error("temp file " + pattern + ": " + std::strerror(errno));
  Path = name.data();
  std::size_t done = 0;
  // write may take only part of the content, so the loop goes on from done; an interrupted call is
  // simply repeated.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close and remove may change errno. The file is removed here since no
      // destructor runs for an object whose constructor throws.
      int error = errno;
      ::close(fd);
      std::filesystem::remove(Path);
      throw std::runtime_error("temp file " + Path + ": " + std::strerror(error));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  leftAtExit::files().add(Path);
}

tempFile::~tempFile() {
  leftAtExit::files().drop(Path);
  std::error_code ignored;
  std::filesystem::remove(Path, ignored);
}

}  // namespace reelkite::fake
