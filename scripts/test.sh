#!/bin/sh
# Installs what is missing, builds and runs every test.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh chromium
command -v npm >/dev/null || scripts/deps.sh nodejs npm
jobs="$(nproc)"

# The browser tests drive Debian's Chromium through playwright-core.
(cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)

cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREELKITE_REQUIRE_BROWSER_TESTS=ON
cmake --build build/test -j"$jobs"
ctest --test-dir build/test --output-on-failure -j"$jobs"
