#include "libcurl/chain_status.h"

#include <openssl/x509_vfy.h>

namespace reelkite {

namespace {

// What OpenSSL says of a chain that ends at a root nobody trusts: the
// server's own certificate signing itself, a self-signed one the server sent
// above it, or, for a root the server did not send (which Linux would not
// have found), no issuer at all.
int untrustedRootError(const chainStatus& s) {
  if (s.Length <= 1) return X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT;
  return s.RootSent ? X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN : X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
}

int timeError(const chainStatus& s) {
  return s.NotYetValid ? X509_V_ERR_CERT_NOT_YET_VALID : X509_V_ERR_CERT_HAS_EXPIRED;
}

// One error bit and the OpenSSL error it reads as.
struct trustMapping {
  std::uint32_t Bits;
  int Error;
};

// Nearly in the order OpenSSL finds such faults, which decides what a chain
// with several reads as: a certificate distrusted outright, the chain
// itself, the certificates' extensions and uses, revocation, signatures and
// times, last name constraints and policies. What the chain's end and the
// times read as depends on more than the bit: they come before and among
// these.
constexpr trustMapping afterRoot[] = {
    {chainTrust::unsupportedCriticalExtension, X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION},
    {chainTrust::invalidBasicConstraints, X509_V_ERR_INVALID_CA},
    {chainTrust::invalidExtension, X509_V_ERR_INVALID_EXTENSION},
    {chainTrust::notValidForUsage, X509_V_ERR_INVALID_PURPOSE},
    {chainTrust::revoked, X509_V_ERR_CERT_REVOKED},
    {chainTrust::notSignatureValid, X509_V_ERR_CERT_SIGNATURE_FAILURE},
    {chainTrust::weakSignature, X509_V_ERR_CA_MD_TOO_WEAK},
};
constexpr trustMapping afterTime[] = {
    {chainTrust::invalidNameConstraints, X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX},
    {chainTrust::unsupportedNameConstraint, X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE},
    {chainTrust::undefinedNameConstraint, X509_V_ERR_PERMITTED_VIOLATION},
    {chainTrust::notPermittedName, X509_V_ERR_PERMITTED_VIOLATION},
    {chainTrust::excludedName, X509_V_ERR_EXCLUDED_VIOLATION},
    {chainTrust::invalidPolicyConstraints, X509_V_ERR_INVALID_POLICY_EXTENSION},
    {chainTrust::noIssuanceChainPolicy, X509_V_ERR_INVALID_POLICY_EXTENSION},
};

// Bits that refuse nothing: revocation that could not be told from the data
// at hand, and validity periods that do not nest, which Windows no longer
// reports and OpenSSL never checked.
constexpr std::uint32_t harmless =
    chainTrust::revocationUnknown | chainTrust::offlineRevocation | chainTrust::notTimeNested;

int trustError(const chainStatus& s, std::uint32_t bits) {
  if (bits & chainTrust::explicitDistrust) return X509_V_ERR_CERT_REJECTED;
  if (bits & chainTrust::partialChain || bits & chainTrust::cyclic) return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
  if (bits & chainTrust::untrustedRoot) return untrustedRootError(s);
  for (const trustMapping& m : afterRoot) {
    if (bits & m.Bits) return m.Error;
  }
  if (bits & chainTrust::notTimeValid) return timeError(s);
  for (const trustMapping& m : afterTime) {
    if (bits & m.Bits) return m.Error;
  }
  // Trust lists' faults, and whatever a later Windows adds.
  return X509_V_ERR_CERT_UNTRUSTED;
}

int policyError(const chainStatus& s) {
  switch (s.PolicyError) {
    case 0:
    case chainPolicy::noRevocationCheck:
    case chainPolicy::revocationOffline:
    case chainPolicy::revocationFailure: return X509_V_OK;
    case chainPolicy::untrustedRoot:
    case chainPolicy::untrustedTestRoot:
    case chainPolicy::untrustedCa: return untrustedRootError(s);
    case chainPolicy::chaining: return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
    case chainPolicy::expired: return timeError(s);
    case chainPolicy::explicitDistrust: return X509_V_ERR_CERT_REJECTED;
    case chainPolicy::critical: return X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION;
    case chainPolicy::basicConstraints:
    case chainPolicy::role: return X509_V_ERR_INVALID_CA;
    case chainPolicy::pathLength: return X509_V_ERR_PATH_LENGTH_EXCEEDED;
    case chainPolicy::purpose:
    case chainPolicy::wrongUsage: return X509_V_ERR_INVALID_PURPOSE;
    case chainPolicy::revoked:
    case chainPolicy::cryptRevoked: return X509_V_ERR_CERT_REVOKED;
    case chainPolicy::badSignature: return X509_V_ERR_CERT_SIGNATURE_FAILURE;
    case chainPolicy::invalidName: return X509_V_ERR_PERMITTED_VIOLATION;
    case chainPolicy::invalidPolicy: return X509_V_ERR_INVALID_POLICY_EXTENSION;
    case chainPolicy::nameMismatch: return X509_V_ERR_HOSTNAME_MISMATCH;
    default: return X509_V_ERR_CERT_UNTRUSTED;
  }
}

}  // namespace

int opensslVerifyError(const chainStatus& status) {
  if (const std::uint32_t bits = status.TrustErrors & ~harmless; bits != 0) return trustError(status, bits);
  return policyError(status);
}

}  // namespace reelkite
