/*
 * Checks how a chain status becomes the error text a user reads. Each hand-built status goes
 * through opensslVerifyError to an OpenSSL verify code, and X509_verify_cert_error_string turns
 * that code into words, which are compared with the row's expected text. The rows need no
 * certificate, connection or Windows call.
 */
#include "libcurl/chain_status.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <string_view>

namespace reelkite {
namespace {

// What libcurl puts after "SSL certificate problem: " for the chain Windows
// judged, the text the Linux build gives for the same fault.
std::string_view shown(const chainStatus& s) { return X509_verify_cert_error_string(opensslVerifyError(s)); }

// The expected strings are OpenSSL's own wording, so a library that rewords a message fails a row
// here even while the code chosen for it is still right.
TEST(ChainStatus, ReadsAsOpenSslWouldSayIt) {
  using namespace chainTrust;
  // Two bits that must neither refuse a chain nor hide another fault: alone they read "ok", and
  // beside partialChain the missing issuer is still what gets reported.
  constexpr std::uint32_t unknown = revocationUnknown | offlineRevocation;
  struct Case {
    const char* what;
    // Filled by position: error bits, policy status, a number, two flags. The flags are both bool,
    // so swapping them compiles; the first matters to an untrusted root, the second turns "has
    // expired" into "is not yet valid".
    chainStatus status;
    std::string_view text;
  };
  // Rows with two faults pin which one is named: distrust before an untrusted root, revocation, an
  // untrusted root or a missing issuer before expiry. For untrustedRoot the number and first flag
  // decide: 1 and true is "self-signed certificate", 3 and true adds "in certificate chain", 3 and
  // false is a missing issuer. Bits count with a policy status of 0, and the policy counts with no
  // bits set. Values without a text of their own must end as "certificate not trusted", never
  // "ok".
  const Case cases[] = {
      {"trusted", {0, 0, 3, false, false}, "ok"},
      {"trusted, the root sent too", {0, 0, 3, true, false}, "ok"},
      // Revocation is not asked about; not knowing it refuses nothing.
      {"revocation unknown", {unknown, 0, 3, false, false}, "ok"},
      {"revocation unknown, by the policy", {unknown, chainPolicy::noRevocationCheck, 3, false, false}, "ok"},
      {"revocation server offline, by the policy", {unknown, chainPolicy::revocationOffline, 3, false, false}, "ok"},
      {"periods not nested", {notTimeNested, 0, 3, false, false}, "ok"},
      // wine's SSL policy passes a chain that reaches no trusted root.
      {"no issuer found, the policy passing",
       {partialChain | unknown, 0, 2, false, false},
       "unable to get local issuer certificate"},
      {"no issuer found",
       {partialChain, chainPolicy::chaining, 1, false, false},
       "unable to get local issuer certificate"},
      {"cyclic", {cyclic, 0, 4, false, false}, "unable to get local issuer certificate"},
      {"self-signed server", {untrustedRoot, chainPolicy::untrustedRoot, 1, true, false}, "self-signed certificate"},
      {"untrusted root the server sent",
       {untrustedRoot, chainPolicy::untrustedRoot, 3, true, false},
       "self-signed certificate in certificate chain"},
      {"untrusted root only Windows had",
       {untrustedRoot, chainPolicy::untrustedRoot, 3, false, false},
       "unable to get local issuer certificate"},
      {"expired", {notTimeValid, chainPolicy::expired, 3, false, false}, "certificate has expired"},
      {"not yet valid", {notTimeValid, chainPolicy::expired, 3, false, true}, "certificate is not yet valid"},
      {"expired, by the policy alone", {0, chainPolicy::expired, 3, false, false}, "certificate has expired"},
      {"self-signed and expired",
       {untrustedRoot | notTimeValid, chainPolicy::untrustedRoot, 1, true, false},
       "self-signed certificate"},
      {"no issuer found, expired",
       {partialChain | notTimeValid, 0, 1, false, false},
       "unable to get local issuer certificate"},
      {"distrusted", {explicitDistrust, chainPolicy::explicitDistrust, 3, false, false}, "certificate rejected"},
      {"distrusted root",
       {explicitDistrust | untrustedRoot, chainPolicy::explicitDistrust, 3, false, false},
       "certificate rejected"},
      {"revoked", {revoked | offlineRevocation, chainPolicy::cryptRevoked, 3, false, false}, "certificate revoked"},
      {"revoked and expired",
       {revoked | notTimeValid, chainPolicy::cryptRevoked, 3, false, false},
       "certificate revoked"},
      {"not for servers",
       {notValidForUsage, chainPolicy::wrongUsage, 3, false, false},
       "unsuitable certificate purpose"},
      {"bad signature",
       {notSignatureValid, chainPolicy::badSignature, 3, false, false},
       "certificate signature failure"},
      {"weak signature", {weakSignature, 0, 3, false, false}, "CA signature digest algorithm too weak"},
      {"issuer no CA",
       {invalidBasicConstraints, chainPolicy::basicConstraints, 3, false, false},
       "invalid CA certificate"},
      {"unknown critical extension",
       {unsupportedCriticalExtension, chainPolicy::critical, 3, false, false},
       "unhandled critical extension"},
      {"name outside the CA's",
       {notPermittedName, chainPolicy::invalidName, 3, false, false},
       "permitted subtree violation"},
      {"name the CA excludes", {excludedName, chainPolicy::invalidName, 3, false, false}, "excluded subtree violation"},
      {"path too long, by the policy",
       {0, chainPolicy::pathLength, 4, false, false},
       "path length constraint exceeded"},
      {"a trust list's fault", {ctlNotTimeValid, 0, 3, false, false}, "certificate not trusted"},
      {"an error bit yet unknown", {0x40000000, 0, 3, false, false}, "certificate not trusted"},
      {"a policy error yet unknown", {0, 0x800B010B, 3, false, false}, "certificate not trusted"},
  };
  for (const Case& c : cases) {
    // All rows fail at the same line, so the label is what tells them apart.
    SCOPED_TRACE(c.what);
    // Both sides are string_view, so the characters are compared, not pointers; EXPECT lets the
    // remaining rows run after a mismatch.
    EXPECT_EQ(c.text, shown(c.status));
  }
}

}  // namespace
}  // namespace reelkite
