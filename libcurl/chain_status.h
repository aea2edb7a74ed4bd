#pragma once
// What Windows' judgement of a server's certificate chain reads as in the
// exe: the OpenSSL verify error nearest to Windows' reason, so that libcurl
// words a refusal as it does for the Linux build ("SSL certificate problem:
// self-signed certificate"). The chain's trust status is judged first and
// the SSL policy's result only when that is clean: wine's policy passes a
// chain that ends at no trusted root.
//
// Windows' values are plain numbers here, so that the mapping builds and is
// tested where wincrypt.h is missing; on Windows libcurl/windows_trust.cpp
// checks them against wincrypt.h.

#include <cstddef>
#include <cstdint>

namespace reelkite {

/// Error bits of a chain's TrustStatus.dwErrorStatus (CERT_TRUST_*).
namespace chainTrust {
inline constexpr std::uint32_t notTimeValid = 0x1;                  // CERT_TRUST_IS_NOT_TIME_VALID
inline constexpr std::uint32_t notTimeNested = 0x2;                 // CERT_TRUST_IS_NOT_TIME_NESTED
inline constexpr std::uint32_t revoked = 0x4;                       // CERT_TRUST_IS_REVOKED
inline constexpr std::uint32_t notSignatureValid = 0x8;             // CERT_TRUST_IS_NOT_SIGNATURE_VALID
inline constexpr std::uint32_t notValidForUsage = 0x10;             // CERT_TRUST_IS_NOT_VALID_FOR_USAGE
inline constexpr std::uint32_t untrustedRoot = 0x20;                // CERT_TRUST_IS_UNTRUSTED_ROOT
inline constexpr std::uint32_t revocationUnknown = 0x40;            // CERT_TRUST_REVOCATION_STATUS_UNKNOWN
inline constexpr std::uint32_t cyclic = 0x80;                       // CERT_TRUST_IS_CYCLIC
inline constexpr std::uint32_t invalidExtension = 0x100;            // CERT_TRUST_INVALID_EXTENSION
inline constexpr std::uint32_t invalidPolicyConstraints = 0x200;    // CERT_TRUST_INVALID_POLICY_CONSTRAINTS
inline constexpr std::uint32_t invalidBasicConstraints = 0x400;     // CERT_TRUST_INVALID_BASIC_CONSTRAINTS
inline constexpr std::uint32_t invalidNameConstraints = 0x800;      // CERT_TRUST_INVALID_NAME_CONSTRAINTS
inline constexpr std::uint32_t unsupportedNameConstraint = 0x1000;  // CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT
inline constexpr std::uint32_t undefinedNameConstraint = 0x2000;    // CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT
inline constexpr std::uint32_t notPermittedName = 0x4000;           // CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT
inline constexpr std::uint32_t excludedName = 0x8000;               // CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT
inline constexpr std::uint32_t partialChain = 0x10000;              // CERT_TRUST_IS_PARTIAL_CHAIN
inline constexpr std::uint32_t ctlNotTimeValid = 0x20000;           // CERT_TRUST_CTL_IS_NOT_TIME_VALID
inline constexpr std::uint32_t ctlNotSignatureValid = 0x40000;      // CERT_TRUST_CTL_IS_NOT_SIGNATURE_VALID
inline constexpr std::uint32_t ctlNotValidForUsage = 0x80000;       // CERT_TRUST_CTL_IS_NOT_VALID_FOR_USAGE
inline constexpr std::uint32_t weakSignature = 0x100000;            // CERT_TRUST_HAS_WEAK_SIGNATURE
inline constexpr std::uint32_t offlineRevocation = 0x1000000;       // CERT_TRUST_IS_OFFLINE_REVOCATION
inline constexpr std::uint32_t noIssuanceChainPolicy = 0x2000000;   // CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY
inline constexpr std::uint32_t explicitDistrust = 0x4000000;        // CERT_TRUST_IS_EXPLICIT_DISTRUST
inline constexpr std::uint32_t unsupportedCriticalExtension = 0x8000000;  // CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT
}  // namespace chainTrust

/// Errors CertVerifyCertificateChainPolicy reports for CERT_CHAIN_POLICY_SSL.
namespace chainPolicy {
inline constexpr std::uint32_t expired = 0x800B0101;            // CERT_E_EXPIRED
inline constexpr std::uint32_t role = 0x800B0103;               // CERT_E_ROLE
inline constexpr std::uint32_t pathLength = 0x800B0104;         // CERT_E_PATHLENCONST
inline constexpr std::uint32_t critical = 0x800B0105;           // CERT_E_CRITICAL
inline constexpr std::uint32_t purpose = 0x800B0106;            // CERT_E_PURPOSE
inline constexpr std::uint32_t untrustedRoot = 0x800B0109;      // CERT_E_UNTRUSTEDROOT
inline constexpr std::uint32_t chaining = 0x800B010A;           // CERT_E_CHAINING
inline constexpr std::uint32_t revoked = 0x800B010C;            // CERT_E_REVOKED
inline constexpr std::uint32_t untrustedTestRoot = 0x800B010D;  // CERT_E_UNTRUSTEDTESTROOT
inline constexpr std::uint32_t revocationFailure = 0x800B010E;  // CERT_E_REVOCATION_FAILURE
inline constexpr std::uint32_t nameMismatch = 0x800B010F;       // CERT_E_CN_NO_MATCH
inline constexpr std::uint32_t wrongUsage = 0x800B0110;         // CERT_E_WRONG_USAGE
inline constexpr std::uint32_t explicitDistrust = 0x800B0111;   // TRUST_E_EXPLICIT_DISTRUST
inline constexpr std::uint32_t untrustedCa = 0x800B0112;        // CERT_E_UNTRUSTEDCA
inline constexpr std::uint32_t invalidPolicy = 0x800B0113;      // CERT_E_INVALID_POLICY
inline constexpr std::uint32_t invalidName = 0x800B0114;        // CERT_E_INVALID_NAME
inline constexpr std::uint32_t badSignature = 0x80096004;       // TRUST_E_CERT_SIGNATURE
inline constexpr std::uint32_t basicConstraints = 0x80096019;   // TRUST_E_BASIC_CONSTRAINTS
inline constexpr std::uint32_t cryptRevoked = 0x80092010;       // CRYPT_E_REVOKED
inline constexpr std::uint32_t noRevocationCheck = 0x80092012;  // CRYPT_E_NO_REVOCATION_CHECK
inline constexpr std::uint32_t revocationOffline = 0x80092013;  // CRYPT_E_REVOCATION_OFFLINE
}  // namespace chainPolicy

/// What the exe learns of a chain Windows built for a server.
struct chainStatus {
  std::uint32_t TrustErrors = 0;  // the chain's TrustStatus.dwErrorStatus
  std::uint32_t PolicyError = 0;  // the SSL policy's dwError, 0 when it passed
  std::size_t Length = 0;         // certificates in the chain, the server's own first
  bool RootSent = false;          // its last certificate is one the server sent
  bool NotYetValid = false;       // a certificate out of its time has not reached it yet
};

/// X509_V_OK when Windows accepts the chain, else the OpenSSL verify error
/// that stands for its reason. The exe does not ask about revocation; a
/// status reported unknown all the same refuses nothing.
int opensslVerifyError(const chainStatus& status);

}  // namespace reelkite
