#!/bin/sh
# Installs what is missing, builds and runs every test: the plain build,
# the whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer,
# the concurrent tests under ThreadSanitizer, the Windows exe under wine,
# the fuzz targets, and the Debian package.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh chromium nginx
command -v npm >/dev/null || scripts/deps.sh nodejs npm
jobs="$(nproc)"

# The browser tests drive Debian's Chromium through playwright-core.
(cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)

run() {  # run <build dir> <build type> <sanitizers> [ctest arguments...]
  dir=$1 type=$2 sanitize=$3
  shift 3
  echo "== $dir"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DREELKITE_SANITIZE="$sanitize" \
    -DREELKITE_REQUIRE_BROWSER_TESTS=ON >/dev/null
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" "$@"
}

run build/test RelWithDebInfo ""
run build/asan RelWithDebInfo address,undefined
# Everything that runs requests side by side: resolutions and their workers,
# relays, pings and quits during relays, the routes and their guards, the
# load tests, the delaying link and the connections it drops, the link below TCP
# and the program over it. Not the queue a download leaves on a line: it
# is no test of threads, and the link's own packets, slowed by the
# instrumentation, swing its round trip as a jittery path does, which the
# relay's bound then leaves to the system.
run build/tsan RelWithDebInfo thread -R '^(Parse|Resend|ServiceConnection|MultiDriver|SilentDrop|Relay|Load|Program|Routes|HostGuard|OwnPageOnly|TcpLink|PacketLink|BadLink)' -E '^BadLink\.ADownloadFillsTheLineAndNotItsQueue$'

# The Windows executable, cross-built and smoke-tested under wine.
echo "== windows"
scripts/test-windows.sh

# The release made twice in two folders: the same files, the exe's resources
# and hardening, the notices, the SBOM, the zip and its exe under wine.
echo "== release"
tests/release/check.sh

# libFuzzer over every reader of outside input, a bounded time per target;
# a crash fails the run and names the input.
echo "== fuzz"
scripts/fuzz.sh 30

# The Debian package the release made, installed, run and purged in a
# minimal Debian 12 root; and the hardening of the tests' own program.
echo "== deb"
tests/release/deb.sh dist/reelkite_*_amd64.deb
hardening-check --nocfprotection build/test/reelkite
