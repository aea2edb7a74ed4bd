#!/bin/sh
# Installs the Debian 12 packages the build and the tests need, when missing;
# run as a plain user, it asks sudo for root rights when there is something to install.
set -eu
packages="g++ cmake make pkg-config libboost1.81-dev libcurl4-openssl-dev nlohmann-json3-dev libssl-dev zlib1g-dev libgtest-dev libnghttp2-dev openssl ca-certificates xdg-utils $*"
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ] && [ "$(id -u)" -ne 0 ]; then
  # Only installing needs root rights; ask for them now, and only for that.
  if ! command -v sudo >/dev/null; then
    echo "deps.sh: missing:$missing; install them as root (apt-get install$missing)" >&2
    exit 1
  fi
  echo "deps.sh: installing$missing needs root rights" >&2
  exec sudo -- "$0" "$@"
fi
if [ -n "$missing" ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  # shellcheck disable=SC2086
  apt-get install -y -q --no-install-recommends $missing
fi
