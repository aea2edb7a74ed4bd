#!/bin/sh
# Checks a Debian package of the program, as root on Debian 12:
#
#   tests/release/deb.sh path/to/reelkite_VERSION_amd64.deb
#
# - the program in it is hardened (hardening-check; its control-flow line
#   cannot pass on Debian 12, whose start files carry no CET marks);
# - lintian finds no error and no warning, and the desktop entry is valid;
# - in a minimal Debian 12 root, apt installs what it depends on, then
#   the package, /usr/bin/reelkite -no-browser serves its page from there,
#   and a purge leaves no file behind that was not there before.
#
# The root is made once with mmdebstrap and kept in build/release-root;
# each check unpacks a fresh copy of it.
set -eu
if [ $# -ne 1 ] || [ ! -f "$1" ]; then
  echo "usage: $0 path/to/reelkite_VERSION_amd64.deb" >&2
  exit 2
fi
deb=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
cd "$(dirname "$0")/../.."
scripts/deps.sh devscripts lintian desktop-file-utils mmdebstrap curl procps

work=$(mktemp -d)
unshared=
cleanup() {
  if [ -n "$unshared" ]; then
    for pid in $(ps -o pid= --ppid "$unshared"); do kill "$pid" 2>/dev/null || true; done
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "deb.sh: $*" >&2
  exit 1
}

echo "-- hardening-check"
dpkg-deb -x "$deb" "$work/unpacked"
hardening-check --nocfprotection "$work/unpacked/usr/bin/reelkite" || fail "the program is not hardened"

echo "-- lintian"
# Every tag is shown, pedantic and informational ones too; errors and
# warnings fail. Root is what CI runs as, which lintian only remarks on.
status=0
lintian --fail-on error,warning --info --pedantic "$deb" >"$work/lintian" 2>&1 || status=$?
grep -v '^running with root privileges' "$work/lintian" || true
[ "$status" -eq 0 ] || fail "lintian finds errors or warnings"
desktop-file-validate "$work/unpacked/usr/share/applications/reelkite.desktop" || fail "the desktop entry is not valid"

echo "-- install, serve and purge in a minimal Debian 12 root"
cache=build/release-root/bookworm.tar
if [ ! -f "$cache" ]; then
  mkdir -p "$(dirname "$cache")"
  # The package lists are kept, so that each check installs without an update.
  mmdebstrap --quiet --variant=apt --skip=cleanup/apt/lists bookworm "$cache.part.tar" \
    "deb http://deb.debian.org/debian bookworm main" \
    "deb http://deb.debian.org/debian bookworm-updates main" \
    "deb http://deb.debian.org/debian-security bookworm-security main" </dev/null
  mv "$cache.part.tar" "$cache"
fi
root=$work/root
mkdir "$root"
tar -x -C "$root" -f "$cache"
cp /etc/resolv.conf "$root/etc/resolv.conf"
cp "$deb" "$root/tmp/"
name=$(basename "$deb")

# /dev and /proc are bound in a mount namespace of the check's own, which
# goes with it; the network is the machine's, so its loopback is shared.
inroot() {
  # shellcheck disable=SC2016 # expanded by the inner shell
  exec unshare --mount --fork -- sh -c 'r=$1; shift
    mount --rbind /dev "$r/dev" && mount -t proc proc "$r/proc" && exec chroot "$r" "$@"' \
    sh "$root" env DEBIAN_FRONTEND=noninteractive PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"
}
# What the package depends on and recommends comes from the mirror first,
# so that what the root holds then is all that may stay after the purge.
wants=$(dpkg-deb -f "$deb" Depends Recommends | sed 's/^[A-Za-z-]*: //' | paste -sd, -)
(inroot apt-get satisfy -y -q "$wants") >"$work/install.log" 2>&1 || {
  cat "$work/install.log" >&2
  fail "apt-get cannot install what $name depends on: $wants"
}
(cd "$root" && find . -xdev | LC_ALL=C sort) >"$work/before"
(inroot apt-get install -y -q "/tmp/$name") >>"$work/install.log" 2>&1 || {
  cat "$work/install.log" >&2
  fail "apt-get cannot install $name"
}
(inroot dpkg-query -W reelkite)

inroot /usr/bin/reelkite -no-browser >"$work/out" 2>&1 &
# unshare waits for its child, the program, and leaves SIGTERM to it.
unshared=$!
address=
i=0
while [ $i -lt 300 ] && [ -z "$address" ]; do
  address=$(sed -n '1s|.*\(http://127\.0\.0\.1:[0-9]*\).*|\1|p' "$work/out")
  if [ -z "$address" ]; then
    kill -0 "$unshared" 2>/dev/null || break
    sleep 0.1
    i=$((i + 1))
  fi
done
[ -n "$address" ] || { cat "$work/out" >&2; fail "the program printed no address"; }
echo "serving at $address"
curl -fsS "$address/" >"$work/page" || fail "no page at $address"
grep -q '<title>' "$work/page" || fail "what $address serves is not the page"
for pid in $(ps -o pid= --ppid "$unshared"); do kill "$pid"; done
wait "$unshared" 2>/dev/null || true
unshared=

(inroot apt-get purge -y -q reelkite) >"$work/purge.log" 2>&1 || {
  cat "$work/purge.log" >&2
  fail "apt-get cannot purge reelkite"
}
rm -f "$root/tmp/$name"
# Left behind: any path the root did not hold before the install, but for
# dpkg's and apt's own records, caches and logs; and anything named after
# the package, among those records too.
(cd "$root" && find . -xdev | LC_ALL=C sort) >"$work/after"
LC_ALL=C comm -13 "$work/before" "$work/after" |
  grep -Ev '^\./(var/lib/(dpkg|apt)|var/cache/(apt|debconf|ldconfig)|var/log|tmp)(/|$)' >"$work/left" || true
grep -i reelkite "$work/after" >>"$work/left" || true
if [ -s "$work/left" ]; then
  cat "$work/left" >&2
  fail "the purge left files of the package behind"
fi
echo "deb.sh: $name is hardened, lintian clean, installs, serves its page and purges clean"
