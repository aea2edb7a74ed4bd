#!/bin/sh
# Makes docs/screenshot.png, the README's picture, from the page in Chromium
# against the test server, and docs/forced-colors.png, the page in a
# contrast theme; run by hand when the page's look changes.
#   scripts/screenshot.sh [OUT.png]                    (default docs/screenshot.png)
#   scripts/screenshot.sh --forced-colors [OUT.png]    (default docs/forced-colors.png)
# Needs what the browser tests need: chromium, nodejs, npm, and the build's
# packages (scripts/test.sh installs them all), and a Chinese font, without
# which every character of the page would show as an empty box.
set -eu
cd "$(dirname "$0")/.."
forced=
default=docs/screenshot.png
if [ "${1:-}" = --forced-colors ]; then
  forced=--forced-colors
  default=docs/forced-colors.png
  shift
fi
out=${1:-$default}

if ! fc-list :lang=zh family 2>/dev/null | grep -q .; then
  echo "screenshot: no Chinese font installed (fonts-noto-cjk, for one); $out left as it is" >&2
  exit 1
fi

cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/test -j"$(nproc)" --target reelkite_testserver
[ -d tests/browser/node_modules ] || (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
REELKITE_TESTSERVER=build/test/tests/reelkite_testserver node scripts/screenshot.mjs $forced "$out"
