#!/bin/sh
# Builds the Debian 12 package of the program into OUTDIR:
#
#   scripts/package-deb.sh OUTDIR   makes OUTDIR/reelkite_VERSION_amd64.deb
#
# VERSION is the project's, from CMakeLists.txt. The package is the same
# bytes from any folder on any day: time stamps are SOURCE_DATE_EPOCH (from
# the environment, else the last commit's time), the build's folders are
# mapped out of the program, and owners, modes and order are fixed.
#
# A plain tree put together here, rather than debhelper: dpkg-buildpackage
# wants debian/ at the top of the tree and writes into the tree and its
# parent, where this writes only build/deb and OUTDIR. The program is the
# Release build with the hardening every build has (CMakeLists.txt), its
# dependencies are read off the binary by dpkg-shlibdeps.
set -eu
if [ $# -ne 1 ]; then
  echo "usage: $0 OUTDIR" >&2
  exit 2
fi
cd "$(dirname "$0")/.."
root=$(pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
scripts/deps.sh dpkg-dev librsvg2-bin git

SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
export SOURCE_DATE_EPOCH
version=$(sed -n 's/^project(reelkite VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
logged=$(dpkg-parsechangelog -l packaging/debian/changelog -S Version)
if [ -z "$version" ] || [ "$logged" != "$version" ]; then
  echo "package-deb.sh: packaging/debian/changelog's first entry is $logged, CMakeLists.txt has $version" >&2
  exit 1
fi

build=$root/build/deb
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  "-DCMAKE_CXX_FLAGS=-ffile-prefix-map=$root=. -ffile-prefix-map=$build=build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target reelkite

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree=$work/tree
doc=$tree/usr/share/doc/reelkite
icons=$tree/usr/share/icons/hicolor
umask 022
mkdir -p "$tree/DEBIAN" "$tree/usr/bin" "$tree/usr/share/applications" "$tree/usr/share/man/man1" \
  "$doc" "$icons/scalable/apps" "$work/debian"

# Stripped as debhelper strips a program: symbols, the compiler's notes
# and .comment go, the build id stays.
strip --remove-section=.comment --remove-section=.note -o "$tree/usr/bin/reelkite" "$build/reelkite"
chmod 0755 "$tree/usr/bin/reelkite"

install -m 0644 packaging/debian/reelkite.desktop "$tree/usr/share/applications/"
install -m 0644 packaging/reelkite.svg "$icons/scalable/apps/reelkite.svg"
for size in 16 24 32 48 64 128 256; do
  mkdir -p "$icons/${size}x$size/apps"
  rsvg-convert -w "$size" -h "$size" -o "$icons/${size}x$size/apps/reelkite.png" packaging/reelkite.svg
done
gzip -9n <packaging/debian/reelkite.1 >"$tree/usr/share/man/man1/reelkite.1.gz"
# A native package: its changelog is changelog.gz.
gzip -9n <packaging/debian/changelog >"$doc/changelog.gz"
# The licence text is LICENSE's own, as a DEP-5 paragraph.
{
  cat packaging/debian/copyright.in
  echo "License: Expat"
  sed -e 's/^$/./' -e 's/^/ /' LICENSE
} >"$doc/copyright"
chmod 0644 "$doc/copyright" "$doc/changelog.gz" "$tree/usr/share/man/man1/reelkite.1.gz"
find "$icons" -type f -name '*.png' -exec chmod 0644 {} +

cp packaging/debian/control packaging/debian/changelog "$work/debian/"
(
  cd "$work"
  dpkg-shlibdeps -Tdebian/substvars tree/usr/bin/reelkite
  dpkg-gencontrol -preelkite -v"$version" -Ptree -Tdebian/substvars -fdebian/files
  cd tree
  find usr -type f | LC_ALL=C sort | xargs md5sum >DEBIAN/md5sums
)
chmod 0644 "$tree/DEBIAN/control" "$tree/DEBIAN/md5sums"
find "$tree" -type d -exec chmod 0755 {} +
find "$tree" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

deb=$out/reelkite_${version}_amd64.deb
dpkg-deb --root-owner-group -Zxz --build "$tree" "$deb" >/dev/null
echo "$deb"
