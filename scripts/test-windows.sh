#!/bin/sh
# Builds the Windows program and runs its smoke test under wine64:
#
#   scripts/test-windows.sh
#
# Installs what is missing (as root): the cross build's packages, wine64,
# wine and curl.
set -eu
cd "$(dirname "$0")/.."

scripts/deps.sh wine64 wine curl

scripts/build-windows.sh
exec tests/wine/smoke.sh build/windows/reelkite.exe
