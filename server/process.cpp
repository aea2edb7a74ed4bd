/*
 * Applies the process-wide settings at startup, some of them compiled in only for certain systems,
 * and ends the process with its output flushed.
 */
#include "server/process.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>

#ifndef _WIN32
#include <sys/resource.h>
#include <csignal>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace reelkite {

void setUpProcess() {
  ignoreBrokenPipe();  // a closed console must not end the program, nor change its exit status
  shareOneHeap();
  raiseOpenFileLimit();
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

void endProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

void ignoreBrokenPipe() {
#ifndef _WIN32
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

void raiseOpenFileLimit() {
#ifdef __linux__
  rlimit limit{};
  // An unprivileged process may raise its soft limit up to the hard one. If either call fails, the
  // old limit simply stays.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
#endif
}

void shareOneHeap() {
#ifdef __GLIBC__
  mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace reelkite
