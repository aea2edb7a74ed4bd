#!/bin/sh
# Installs what is missing, builds the program and starts it.
#
# Root rights are for installing packages only; the program opens the
# user's browser, so it never runs as root on someone's behalf:
# - under sudo it builds and runs as the user who called sudo (root builds
#   only when that user cannot write the build folder, a checkout of root's);
# - as a plain user, sudo is asked for only when packages are missing;
# - as root with no calling user (a container, CI) it runs as root.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh

dir=build/release
user=
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  user=$SUDO_USER
fi

as() {  # as <user or empty for this one> <command...>
  who=$1
  shift
  if [ -n "$who" ]; then runuser -u "$who" -- "$@"; else "$@"; fi
}

# The build is the user's where they can write, so that build/ stays theirs.
builder=$user
if [ -n "$user" ]; then
  d=$dir
  while [ ! -e "$d" ]; do d=$(dirname "$d"); done
  as "$user" test -w "$d" || builder=
fi
as "$builder" cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
as "$builder" cmake --build "$dir" -j"$(nproc)"

if [ -n "$user" ]; then
  if ! as "$user" test -x "$dir/reelkite"; then
    echo "start.sh: $user cannot run $PWD/$dir/reelkite; put the checkout where $user can read it" >&2
    exit 1
  fi
  # sudo keeps DISPLAY but not the session's runtime folder, through which
  # the browser launch reaches the desktop's session bus.
  runtime=/run/user/$(id -u "$user")
  if [ -d "$runtime" ]; then export XDG_RUNTIME_DIR="$runtime"; fi
  exec runuser -u "$user" -- "$dir/reelkite" "$@"
fi
exec "$dir/reelkite" "$@"
