#!/bin/sh
# Builds the Windows program and runs its smoke test under wine64:
#
#   scripts/test-windows.sh
#
# Installs what is missing (as root): the cross build's packages, wine64,
# wine and curl.
set -eu
cd "$(dirname "$0")/.."

missing=""
for p in wine64 wine curl; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  # shellcheck disable=SC2086
  apt-get install -y -q --no-install-recommends $missing
fi

scripts/build-windows.sh
exec tests/wine/smoke.sh build/windows/reelkite.exe
