#pragma once
// Windows only: Windows judges each server's certificate chain, during the
// handshake, as it does for its own programs. The certificates the server
// sent go into a memory store, from which, the system's stores (its roots
// and the Disallowed store, the user's and the organisation's) and what it
// fetches (an intermediate from the address a certificate names, a root from
// Windows Update) CertGetCertificateChain builds a chain for server
// authentication; the chain's trust status and the SSL policy then decide.
// The stores are Windows' own as they are at that handshake, not a copy
// made at start-up.
//
// Windows may go to the network for it, and each address it tries may take
// up to 15 s. On a thread that drives many transfers (judgeAside), the chain
// is therefore built on a thread of its own while the handshake waits
// (OpenSSL's SSL_set_retry_verify; scripts/curl-windows-retry-verify.patch
// has libcurl go on with it), so that such a fetch holds only its own
// connection; elsewhere, as in a relay, which drives its own connection
// alone, it is built in the handshake.
//
// The host name is not Windows' to check: libcurl checks it once the
// handshake is done, on both systems, and words a mismatch itself.
//
// Revocation is not asked about, as the Linux build does not ask either.
// Fetched in the handshake, an OCSP answer or a CRL from a server that is
// slow or blocked, as on many of the networks this program is used on,
// would hold up every new connection. Windows' cached answers alone would
// refuse only a certificate some other program had happened to check, at a
// price in every handshake (under wine 3 ms for each certificate, and wine
// fetches OCSP answers even when told to take the cache's alone). A
// certificate that has to be distrusted at once is put into the Disallowed
// store, by Windows Update or an administrator, and that counts in every
// chain built.

// Before OpenSSL's headers, which take back the names wincrypt.h defines.
#include <windows.h>
// After windows.h, whose types it uses.
#include <wincrypt.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace reelkite {

/// The chain Windows builds for a server's certificate from it and the
/// others the server sent, revocation left aside.
class windowsChain {
 public:
  /// leaf is the server's own certificate; sent holds the others (the leaf
  /// among them or not) and may be null.
  windowsChain(X509* leaf, STACK_OF(X509) * sent) noexcept;
  /// The certificates alone, gathered now for build(), which may run on
  /// another thread.
  struct gatheredOnly {};
  windowsChain(X509* leaf, STACK_OF(X509) * sent, gatheredOnly) noexcept;
  ~windowsChain();
  windowsChain(const windowsChain&) = delete;
  windowsChain& operator=(const windowsChain&) = delete;

  /// X509_V_OK when Windows trusts the chain for a server, else the OpenSSL
  /// verify error that stands for its reason (libcurl/chain_status.h).
  int verifyError() const noexcept;

  /// Builds the chain of the certificates gathered, once.
  void build() noexcept;

 private:
  HCERTSTORE Sent = nullptr;
  PCCERT_CONTEXT Server = nullptr;  // in Sent, until the chain is built
  PCCERT_CHAIN_CONTEXT Chain = nullptr;
};

/// Has connections made with ctx leave the check of the server's chain to
/// Windows (windowsChain) in place of OpenSSL's.
void verifyWithWindows(SSL_CTX* ctx);

class handshakeWaker;

/// While waker is set on a thread, the chain of each handshake made on it is
/// built on a thread of its own, and waker woken once the verdict is in: the
/// handshake waits meanwhile and takes the verdict when it is driven next.
/// Null: built in the handshake. checksAside (libcurl/tls.h) sets it.
void judgeAside(handshakeWaker* waker) noexcept;

}  // namespace reelkite
