// main() of the test programs. Servers started by a test serve on their own
// threads until the process exits, as the program's do.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include "server/process.h"

int main(int argc, char** argv) {
  // The servers a test starts write to peers that may have gone, as the program's do.
  reelkite::ignoreBrokenPipe();
  // OpenSSL's clean-up at exit would free locks that those threads still take.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  // Before any thread starts.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
