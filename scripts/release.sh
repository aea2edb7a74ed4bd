#!/bin/sh
# Makes the release files in dist/, on Debian 12, as root:
#
#   scripts/release.sh
#
#   reelkite-VERSION-windows-x86_64.zip   reelkite.exe, README.txt, LICENSE.txt,
#                                         THIRD-PARTY-NOTICES.txt
#   reelkite_VERSION_amd64.deb            when scripts/package-deb.sh is there
#   reelkite-VERSION.spdx.json            SPDX 2.3: what the exe is made of
#   SHA256SUMS                            of the other files
#
# VERSION is project()'s in CMakeLists.txt. Every time stamp is
# SOURCE_DATE_EPOCH, the last commit's time unless it is set already (a copy
# of the tree without its .git), so that the same sources give the same
# files in any folder on any day (tests/release/check.sh compares two runs).
# The Windows build is scripts/build-windows.sh's (REELKITE_WINDOWS_DEPS as there).
set -eu
cd "$(dirname "$0")/.."
root="$(pwd)"

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH="$(git log -1 --format=%ct)"
fi
export SOURCE_DATE_EPOCH
version="$(sed -n 's/^project(reelkite VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
[ -n "$version" ] || { echo "release: no version in CMakeLists.txt" >&2; exit 1; }

scripts/deps.sh python3 python3-debian
scripts/build-windows.sh
build="$root/build/windows"

dist="$root/dist"
rm -rf "$dist"
mkdir -p "$dist"

# The zip's texts with Windows' line ends, and the README, which has Chinese,
# with a byte order mark, so that Notepad of any age shows them as they are.
stage="$root/build/dist-windows"
rm -rf "$stage"
mkdir -p "$stage"
crlf() { sed -e 's/\r$//' -e 's/$/\r/' "$1" >"$2"; }
cp "$build/reelkite.exe" "$stage/reelkite.exe"
sed "s/@VERSION@/$version/" packaging/windows/README.txt >"$stage/README.in"
{ printf '\357\273\277'; sed -e 's/\r$//' -e 's/$/\r/' "$stage/README.in"; } >"$stage/README.txt"
crlf LICENSE "$stage/LICENSE.txt"
crlf "$build/THIRD-PARTY-NOTICES.txt" "$stage/THIRD-PARTY-NOTICES.txt"
/usr/bin/python3 packaging/windows/zip.py "$dist/reelkite-$version-windows-x86_64.zip" "$stage" \
  reelkite.exe README.txt LICENSE.txt THIRD-PARTY-NOTICES.txt

/usr/bin/python3 packaging/windows/components.py sbom --components "$build/reelkite-components.json" \
  --exe "$build/reelkite.exe" --out "$dist/reelkite-$version.spdx.json"

if [ -x scripts/package-deb.sh ]; then
  scripts/package-deb.sh "$dist"
fi

(
  cd "$dist"
  files="$(find . -maxdepth 1 -type f ! -name SHA256SUMS -printf '%f\n' | LC_ALL=C sort)"
  # shellcheck disable=SC2086  # one name a line, none with a space
  sha256sum $files >SHA256SUMS
)
echo "release $version in $dist:"
find "$dist" -maxdepth 1 -type f -printf '  %f %s bytes\n' | LC_ALL=C sort
cat "$dist/SHA256SUMS"
