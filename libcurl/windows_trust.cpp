/*
 * Answers OpenSSL's certificate check for a connection with Windows' own verdict.
 * verifyInHandshake gathers the server's certificates into a windowsChain, has Windows build the
 * chain, and turns trust status and policy result into one OpenSSL error. On a thread where
 * judgeAside has set a waker, the build runs on a detached thread instead: the verdict is parked
 * in the SSL's extra data, the handshake is suspended, and the callback collects the verdict when
 * called again. Gathering has to come before build, and build before verifyError; a step that
 * failed earlier shows up at the end as noVerdict, which refuses the chain.
 */
#include "libcurl/windows_trust.h"

#include <openssl/crypto.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "libcurl/chain_status.h"
#include "libcurl/tls.h"

namespace reelkite {

namespace {

// statusOf passes Windows' dwErrorStatus on unchanged, so chainTrust's bits have to equal Windows'
// own. A value that differs stops the build here instead of misreading a reason at run time.
static_assert(chainTrust::notTimeValid == CERT_TRUST_IS_NOT_TIME_VALID);
static_assert(chainTrust::notTimeNested == CERT_TRUST_IS_NOT_TIME_NESTED);
static_assert(chainTrust::revoked == CERT_TRUST_IS_REVOKED);
static_assert(chainTrust::notSignatureValid == CERT_TRUST_IS_NOT_SIGNATURE_VALID);
static_assert(chainTrust::notValidForUsage == CERT_TRUST_IS_NOT_VALID_FOR_USAGE);
static_assert(chainTrust::untrustedRoot == CERT_TRUST_IS_UNTRUSTED_ROOT);
static_assert(chainTrust::revocationUnknown == CERT_TRUST_REVOCATION_STATUS_UNKNOWN);
static_assert(chainTrust::cyclic == CERT_TRUST_IS_CYCLIC);
static_assert(chainTrust::invalidExtension == CERT_TRUST_INVALID_EXTENSION);
static_assert(chainTrust::invalidPolicyConstraints == CERT_TRUST_INVALID_POLICY_CONSTRAINTS);
static_assert(chainTrust::invalidBasicConstraints == CERT_TRUST_INVALID_BASIC_CONSTRAINTS);
static_assert(chainTrust::invalidNameConstraints == CERT_TRUST_INVALID_NAME_CONSTRAINTS);
static_assert(chainTrust::unsupportedNameConstraint == CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT);
static_assert(chainTrust::undefinedNameConstraint == CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT);
static_assert(chainTrust::notPermittedName == CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT);
static_assert(chainTrust::excludedName == CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT);
static_assert(chainTrust::partialChain == CERT_TRUST_IS_PARTIAL_CHAIN);
static_assert(chainTrust::ctlNotTimeValid == CERT_TRUST_CTL_IS_NOT_TIME_VALID);
static_assert(chainTrust::ctlNotSignatureValid == CERT_TRUST_CTL_IS_NOT_SIGNATURE_VALID);
static_assert(chainTrust::ctlNotValidForUsage == CERT_TRUST_CTL_IS_NOT_VALID_FOR_USAGE);
static_assert(chainTrust::weakSignature == CERT_TRUST_HAS_WEAK_SIGNATURE);
static_assert(chainTrust::offlineRevocation == CERT_TRUST_IS_OFFLINE_REVOCATION);
static_assert(chainTrust::noIssuanceChainPolicy == CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY);
static_assert(chainTrust::explicitDistrust == CERT_TRUST_IS_EXPLICIT_DISTRUST);
static_assert(chainTrust::unsupportedCriticalExtension == CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT);

// HRESULT is signed while the policy status reports a DWORD: CERT_E_EXPIRED, 0x800B0101, is
// -2146762495 as an HRESULT. The cast keeps the bits and lets the two compare equal.
constexpr std::uint32_t policyCode(HRESULT code) { return static_cast<std::uint32_t>(code); }
static_assert(chainPolicy::expired == policyCode(CERT_E_EXPIRED));
static_assert(chainPolicy::role == policyCode(CERT_E_ROLE));
static_assert(chainPolicy::pathLength == policyCode(CERT_E_PATHLENCONST));
static_assert(chainPolicy::critical == policyCode(CERT_E_CRITICAL));
static_assert(chainPolicy::purpose == policyCode(CERT_E_PURPOSE));
static_assert(chainPolicy::untrustedRoot == policyCode(CERT_E_UNTRUSTEDROOT));
static_assert(chainPolicy::chaining == policyCode(CERT_E_CHAINING));
static_assert(chainPolicy::revoked == policyCode(CERT_E_REVOKED));
static_assert(chainPolicy::untrustedTestRoot == policyCode(CERT_E_UNTRUSTEDTESTROOT));
static_assert(chainPolicy::revocationFailure == policyCode(CERT_E_REVOCATION_FAILURE));
static_assert(chainPolicy::nameMismatch == policyCode(CERT_E_CN_NO_MATCH));
static_assert(chainPolicy::wrongUsage == policyCode(CERT_E_WRONG_USAGE));
static_assert(chainPolicy::explicitDistrust == policyCode(TRUST_E_EXPLICIT_DISTRUST));
static_assert(chainPolicy::untrustedCa == policyCode(CERT_E_UNTRUSTEDCA));
static_assert(chainPolicy::invalidPolicy == policyCode(CERT_E_INVALID_POLICY));
static_assert(chainPolicy::invalidName == policyCode(CERT_E_INVALID_NAME));
static_assert(chainPolicy::badSignature == policyCode(TRUST_E_CERT_SIGNATURE));
static_assert(chainPolicy::basicConstraints == policyCode(TRUST_E_BASIC_CONSTRAINTS));
static_assert(chainPolicy::cryptRevoked == policyCode(CRYPT_E_REVOKED));
static_assert(chainPolicy::noRevocationCheck == policyCode(CRYPT_E_NO_REVOCATION_CHECK));
static_assert(chainPolicy::revocationOffline == policyCode(CRYPT_E_REVOCATION_OFFLINE));

constexpr DWORD encoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// SECURITY_FLAG_IGNORE_CERT_CN_INVALID of wininet.h: the SSL policy leaves
// the host name alone, which it is not given anyway.
constexpr DWORD ignoreHostName = 0x00001000;

// cert's encoding added to store (kept once), and its context there; null
// when OpenSSL could not encode it or Windows could not read it.
PCCERT_CONTEXT added(HCERTSTORE store, X509* cert) noexcept {
  // With der null, i2d_X509 allocates the buffer itself, which is why it goes back through
  // OPENSSL_free once the store has its copy.
  unsigned char* der = nullptr;
  const int size = i2d_X509(cert, &der);
  if (size <= 0) return nullptr;
  PCCERT_CONTEXT context = nullptr;
  // With USE_EXISTING a certificate already in the store is not an error: the context returned is
  // the existing one. A leaf repeated among the certificates sent therefore does no harm. The
  // caller owns the context returned and has to free it.
  if (!CertAddEncodedCertificateToStore(store, encoding, der, static_cast<DWORD>(size), CERT_STORE_ADD_USE_EXISTING,
                                        &context)) {
    context = nullptr;
  }
  OPENSSL_free(der);
  return context;
}

// What OpenSSL's error stands for when no verdict could be had at all.
constexpr int noVerdict = X509_V_ERR_UNSPECIFIED;

// The certificate a Windows chain starts or ends with.
PCCERT_CONTEXT lastOf(PCCERT_CHAIN_CONTEXT chain) {
  // Requires at least one simple chain with at least one element; verifyError checks both before
  // it calls statusOf.
  const PCERT_SIMPLE_CHAIN last = chain->rgpChain[chain->cChain - 1];
  return last->rgpElement[last->cElement - 1]->pCertContext;
}

// Sums up the chain for opensslVerifyError. Length counts the elements of all simple chains, so a
// single one of leaf, intermediate and root gives 3. The outer loop runs on after a time error is
// found, since the count still needs the rest.
chainStatus statusOf(PCCERT_CHAIN_CONTEXT chain, HCERTSTORE sent) {
  chainStatus status;
  status.TrustErrors = chain->TrustStatus.dwErrorStatus;
  bool timeSeen = false;
  for (DWORD i = 0; i < chain->cChain; ++i) {
    const PCERT_SIMPLE_CHAIN simple = chain->rgpChain[i];
    status.Length += simple->cElement;
    for (DWORD j = 0; j < simple->cElement && !timeSeen; ++j) {
      const PCERT_CHAIN_ELEMENT element = simple->rgpElement[j];
      if (element->TrustStatus.dwErrorStatus & CERT_TRUST_IS_NOT_TIME_VALID) {
        timeSeen = true;
        // CertVerifyTimeValidity gives -1 before the validity period and 1 after it, while the
        // trust bit is the same for both. Only the first element with that bit, counted from the
        // leaf, decides.
        status.NotYetValid = CertVerifyTimeValidity(nullptr, element->pCertContext->pCertInfo) < 0;
      }
    }
  }
  // Looks for the chain's last certificate among those the server sent, as opposed to one Windows
  // supplied. The context found is a reference of its own and is freed at once.
  if (PCCERT_CONTEXT found =
          CertFindCertificateInStore(sent, encoding, 0, CERT_FIND_EXISTING, lastOf(chain), nullptr)) {
    status.RootSent = true;
    CertFreeCertificateContext(found);
  }
  return status;
}

// The verdict on a chain built aside, for the handshake that waits for it.
struct verdictAside {
  std::mutex Lock;
  bool Done = false;      // guarded by Lock
  int Error = noVerdict;  // guarded by Lock
  std::shared_ptr<handshakeWaker> Waker;
};
using heldVerdict = std::shared_ptr<verdictAside>;

// The waker of the thread's handshakes when they are judged aside.
thread_local handshakeWaker* asideWaker = nullptr;

// A connection's verdict aside, in its SSL's extra data, goes with it; the
// thread that builds the chain holds its own share.
void dropVerdict(void*, void* held, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<heldVerdict*>(held); }

// Registered once per process, on first use; the static's initialisation is thread-safe. A
// negative index means OpenSSL had none to give, and checks then run in the handshake.
int verdictIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, dropVerdict);
  return index;
}

// Sets the error along with the return value, so that the connection's verify result tells the
// reason.
int decided(X509_STORE_CTX* ctx, int error) {
  X509_STORE_CTX_set_error(ctx, error);
  return error == X509_V_OK ? 1 : 0;
}

// Starts the build of the chain on a thread of its own and has the
// handshake wait for it; false when that cannot be had.
bool setAside(SSL* ssl, X509_STORE_CTX* ctx) noexcept {
  const int index = verdictIndex();
  if (index < 0) return false;
  heldVerdict* held = nullptr;  // the SSL's once set
  try {
    // The certificates are copied into the chain's own store here, because ctx is only good during
    // the callback and the thread outlives it.
    auto chain = std::make_unique<windowsChain>(X509_STORE_CTX_get0_cert(ctx), X509_STORE_CTX_get0_untrusted(ctx),
                                                windowsChain::gatheredOnly{});
    auto verdict = std::make_shared<verdictAside>();
    // A share of the waker keeps it alive until the thread has called wake, even if the
    // handshake's thread has let go of it by then.
    verdict->Waker = asideWaker->shared_from_this();
    held = new heldVerdict(verdict);
    if (!SSL_set_ex_data(ssl, index, held)) {
      delete held;
      return false;
    }
    std::thread([chain = std::move(chain), verdict]() noexcept {
      chain->build();
      const int error = chain->verifyError();
      {
        const std::lock_guard hold{verdict->Lock};
        verdict->Error = error;
        verdict->Done = true;
      }
      // Woken only after Done is set and the lock released. Woken earlier, the handshake could
      // find no verdict, wait again and get no second wake.
      verdict->Waker->wake();
    }).detach();
  } catch (...) {
    // Reached with held set when the thread could not be started. The SSL's pointer is cleared
    // before the delete, or dropVerdict would free the same object again with the connection.
    if (held) {
      SSL_set_ex_data(ssl, index, nullptr);
      delete held;
    }
    return false;
  }
  if (SSL_set_retry_verify(ssl)) return true;
  // OpenSSL would not wait: the thread's verdict goes unread.
  SSL_set_ex_data(ssl, index, nullptr);
  delete held;
  return false;
}

// Returning 1 has two meanings: the chain is accepted, or, after SSL_set_retry_verify, the
// handshake is suspended and this is called again later.
int verifyInHandshake(X509_STORE_CTX* ctx, void*) noexcept {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const int index = verdictIndex();
  if (auto* held = ssl && index >= 0 ? static_cast<heldVerdict*>(SSL_get_ex_data(ssl, index)) : nullptr) {
    // Called again after a wait: the verdict, or another wait.
    int error = noVerdict;
    {
      const std::lock_guard hold{(*held)->Lock};
      // The handshake may be driven before the verdict is in, for instance by other activity on
      // the multi handle. It then waits once more, or fails with noVerdict if OpenSSL will not
      // wait.
      if (!(*held)->Done) return SSL_set_retry_verify(ssl) ? 1 : decided(ctx, noVerdict);
      error = (*held)->Error;
    }
    // The error was copied out and the lock released first, since this delete may destroy the
    // mutex. Clearing the slot makes a later check on the same SSL start afresh.
    SSL_set_ex_data(ssl, index, nullptr);
    delete held;
    return decided(ctx, error);
  }
  // asideWaker is the calling thread's own. If setting aside fails, the chain is built right here,
  // at the cost of holding up the thread.
  if (ssl && asideWaker && setAside(ssl, ctx)) return 1;
  const windowsChain chain{X509_STORE_CTX_get0_cert(ctx), X509_STORE_CTX_get0_untrusted(ctx)};
  return decided(ctx, chain.verifyError());
}

}  // namespace

windowsChain::windowsChain(X509* leaf, STACK_OF(X509) * sent) noexcept : windowsChain(leaf, sent, gatheredOnly{}) {
  build();
}

// Each early return leaves Server null, which build takes as nothing to do; Chain then stays null
// and verifyError reports noVerdict.
windowsChain::windowsChain(X509* leaf, STACK_OF(X509) * sent, gatheredOnly) noexcept {
  if (!leaf) return;
  Sent = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (!Sent) return;
  Server = added(Sent, leaf);
  if (!Server) return;
  // A null stack counts as -1 and skips the loop. A certificate that cannot be added is passed
  // over, as the chain may be complete without it.
  for (int i = 0; i < sk_X509_num(sent); ++i) {
    if (PCCERT_CONTEXT other = added(Sent, sk_X509_value(sent, i))) CertFreeCertificateContext(other);
  }
}

void windowsChain::build() noexcept {
  if (!Server) return;
  char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
  LPSTR usages[] = {serverAuth};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  // No revocation flag: nothing is asked about it. Missing intermediates
  // and roots are still fetched.
  if (!CertGetCertificateChain(nullptr, Server, nullptr, Sent, &para, 0, nullptr, &Chain)) Chain = nullptr;
  // The chain holds its own references, so Server is released whether or not the build succeeded.
  // Being null, it also turns a second call into a no-op.
  CertFreeCertificateContext(Server);
  Server = nullptr;
}

windowsChain::~windowsChain() {
  if (Chain) CertFreeCertificateChain(Chain);
  if (Server) CertFreeCertificateContext(Server);
  if (Sent) CertCloseStore(Sent, 0);
}

int windowsChain::verifyError() const noexcept {
  if (!Chain || Chain->cChain == 0 || Chain->rgpChain[Chain->cChain - 1]->cElement == 0) return noVerdict;
  chainStatus status = statusOf(Chain, Sent);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = ignoreHostName;
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS result{};
  result.cbSize = sizeof result;
  // The call's return value only says whether the policy could be applied; a chain that fails it
  // still returns true, with the reason in dwError.
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, Chain, &policy, &result)) return noVerdict;
  status.PolicyError = result.dwError;
  return opensslVerifyError(status);
}

void verifyWithWindows(SSL_CTX* ctx) { SSL_CTX_set_cert_verify_callback(ctx, verifyInHandshake, nullptr); }

// The pointer is kept without ownership, so it has to be set to null on the same thread before the
// waker goes.
void judgeAside(handshakeWaker* waker) noexcept { asideWaker = waker; }

}  // namespace reelkite
