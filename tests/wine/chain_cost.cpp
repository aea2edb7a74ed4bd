// What Windows' check of a server's chain costs per handshake, the exe's own
// (libcurl/windows_trust.h), timed for certificates as servers send them:
//
//   reelkite_chaincost ROUNDS FILE...
//
// Each FILE holds, in PEM, what one server sends: its certificate first,
// then any others. For each, the first check is timed apart (an
// intermediate left out is fetched then, and whatever Windows caches is
// cold), then ROUNDS more. Printed per file: the verdict, the first check,
// and the median, least and most of the others, each split into building
// the chain (the memory store and CertGetCertificateChain) and the rest (the
// SSL policy and the reading of the status); then what a check made aside
// costs the thread whose handshake it is: gathering the certificates into
// the memory store and starting the thread that builds the chain, ROUNDS
// times. Built for Windows only, never shipped; tests/wine/service.sh runs
// it under wine.

#include "libcurl/windows_trust.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using reelkite::windowsChain;
using clock_type = std::chrono::steady_clock;

struct sentCertificates {
  std::vector<X509*> All;
  STACK_OF(X509) * Stack = sk_X509_new_null();
  ~sentCertificates() {
    sk_X509_free(Stack);
    for (X509* cert : All) X509_free(cert);
  }
};

bool readSent(const char* file, sentCertificates& sent) {
  BIO* in = BIO_new_file(file, "r");
  if (!in) return false;
  while (X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
    sent.All.push_back(cert);
    sk_X509_push(sent.Stack, cert);
  }
  BIO_free(in);
  return !sent.All.empty();
}

double micros(clock_type::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct timing {
  double Build;
  double Judge;
  int Error;
};

timing check(const sentCertificates& sent) {
  const auto started = clock_type::now();
  const windowsChain chain{sent.All.front(), sent.Stack};
  const auto built = clock_type::now();
  const int error = chain.verifyError();
  const auto judged = clock_type::now();
  return {micros(built - started), micros(judged - built), error};
}

struct asideTiming {
  double Gather;
  double Start;
};

// The handshake's share of a check made aside; the chain is built and judged
// on the thread, which is waited for untimed.
asideTiming aside(const sentCertificates& sent) {
  const auto started = clock_type::now();
  windowsChain chain{sent.All.front(), sent.Stack, windowsChain::gatheredOnly{}};
  const auto gathered = clock_type::now();
  std::thread worker([&chain] {
    chain.build();
    (void)chain.verifyError();
  });
  const auto launched = clock_type::now();
  worker.join();
  return {micros(gathered - started), micros(launched - gathered)};
}

const char* baseName(const char* path) {
  const std::string_view p{path};
  const std::size_t slash = p.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path + slash + 1;
}

// "median [least-most]" of the values, in microseconds.
std::string spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  char text[96];
  std::snprintf(text, sizeof text, "%.0f [%.0f-%.0f] us", values[values.size() / 2], values.front(), values.back());
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::atoi(argv[1]) < 1) {
    std::fputs("usage: reelkite_chaincost ROUNDS FILE...\n", stderr);
    return 2;
  }
  const int rounds = std::atoi(argv[1]);
  for (int i = 2; i < argc; ++i) {
    sentCertificates sent;
    if (!readSent(argv[i], sent)) {
      std::fprintf(stderr, "%s: no certificate\n", argv[i]);
      return 1;
    }
    const timing first = check(sent);
    std::vector<double> builds, judges;
    for (int r = 0; r < rounds; ++r) {
      const timing t = check(sent);
      if (t.Error != first.Error) {
        std::fprintf(stderr, "%s: verdict changed\n", argv[i]);
        return 1;
      }
      builds.push_back(t.Build);
      judges.push_back(t.Judge);
    }
    std::vector<double> gathers, starts;
    for (int r = 0; r < rounds; ++r) {
      const asideTiming t = aside(sent);
      gathers.push_back(t.Gather);
      starts.push_back(t.Start);
    }
    std::printf(
        "%s: %s; first: chain %.0f us, policy %.0f us; then %d: chain %s, policy %s; aside, the handshake's share: "
        "gather %s, thread start %s\n",
        baseName(argv[i]), X509_verify_cert_error_string(first.Error), first.Build, first.Judge, rounds,
        spread(builds).c_str(), spread(judges).c_str(), spread(gathers).c_str(), spread(starts).c_str());
  }
  return 0;
}
