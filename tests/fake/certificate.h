#pragma once
// Certificates for the fake service: a throwaway CA and a server certificate
// it signs, made fresh in memory each time so no key ever sits in the tree.

#include <string>
#include <string_view>

namespace reelkite::fake {

struct testCertificates {
  std::string CaPem;          // the CA certificate, what clients trust
  std::string ServerCertPem;  // signed by the CA, for the service's host names
  std::string ServerKeyPem;   // the server certificate's private key
};

/// A self-signed CA (CA:TRUE, keyCertSign) and a P-256 server certificate it
/// signs, valid from an hour ago for ten days, naming the service's hosts.
/// Throws std::runtime_error on failure.
testCertificates makeTestCertificates();

/// A file of the given content under a unique name in the temp directory,
/// removed again when this object goes.
class tempFile {
 public:
  tempFile(std::string_view prefix, std::string_view suffix, std::string_view content);
  ~tempFile();
  tempFile(const tempFile&) = delete;
  tempFile& operator=(const tempFile&) = delete;

  const std::string& path() const { return Path; }

 private:
  std::string Path;
};

}  // namespace reelkite::fake
