#!/bin/sh
# Builds the Windows program and tests it under wine64:
#
#   scripts/test-windows.sh
#
# 1. tests/wine/smoke.sh: options, console, the page, the host guard, the
#    browser launch and quit;
# 2. tests/wine/service.sh: resolution and relays through OpenSSL, every
#    server's chain judged by wine's CryptoAPI, against the fake service in
#    private namespaces (needs root), with nginx in front of it for the API
#    host and some video hosts, compared with the Linux build (build/test, or
#    REELKITE_LINUX_BUILD; configured and built here when missing): untrusted
#    video servers refused, a missing intermediate fetched, TLS 1.3, one
#    resolution's API requests multiplexed on one HTTP/2 connection, and a
#    paste answered while another's chain check waits for an intermediate;
#    and the cost of the chain check timed (reelkite_chaincost, built here);
#
# That a second build in another folder gives the same exe is checked with
# the release (tests/release/check.sh, which scripts/test.sh runs next), or
# alone by scripts/check-reproducible-windows.sh.
#
# Installs what is missing (as root): the cross build's packages, wine64,
# wine, curl, iproute2, nginx and nftables.
set -eu
cd "$(dirname "$0")/.."

scripts/deps.sh wine64 wine curl iproute2 nginx nftables

scripts/build-windows.sh
exe=build/windows/reelkite.exe

stage() {  # name, command...
  name=$1
  shift
  echo "== windows: $name"
  started=$(date +%s)
  "$@"
  echo "== windows: $name took $(($(date +%s) - started)) s"
}

stage smoke tests/wine/smoke.sh "$exe"

linux="${REELKITE_LINUX_BUILD:-build/test}"
[ -f "$linux/CMakeCache.txt" ] || cmake -S . -B "$linux" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$linux" -j"$(nproc)" --target reelkite reelkite_fakeservice
cmake --build build/windows --target reelkite_chaincost
stage service tests/wine/service.sh "$exe" "$linux/tests/reelkite_fakeservice" "$linux/reelkite" \
  build/windows/reelkite_chaincost.exe
