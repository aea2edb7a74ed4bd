#!/bin/sh
# Makes the release twice, here and in a copy of the sources in another
# folder, and checks what it made:
#
#   tests/release/check.sh
#
# - every file in dist/ is the same bytes in both runs (the exe, the zip,
#   the SBOM, the .deb when there is one, SHA256SUMS);
# - SHA256SUMS holds every other file of dist/, and they match it;
# - the zip holds exactly reelkite.exe, README.txt, LICENSE.txt and
#   THIRD-PARTY-NOTICES.txt, and its exe is the one built;
# - the exe's version resource reads project()'s version, its manifest and
#   icon are there, and its DllCharacteristics carry DYNAMIC_BASE,
#   HIGH_ENTROPY_VA and NX_COMPAT (tests/release/pe.py);
# - the notices hold an entry for each component the link took, and the
#   SBOM is SPDX 2.3 JSON whose versions and sources are the pins;
# - the checks themselves fail on what they are there to catch: a linked
#   archive of no known component, an exe without resources;
# - the exe from the zip passes tests/wine/smoke.sh.
#
# The second run builds only the program again: both use the Windows
# libraries in build/windows-deps (or REELKITE_WINDOWS_DEPS).
set -eu
cd "$(dirname "$0")/../.."
root="$(pwd)"
scripts/deps.sh python3 python3-debian python3-pefile wine64 wine curl
deps="${REELKITE_WINDOWS_DEPS:-$root/build/windows-deps}"
export REELKITE_WINDOWS_DEPS="$deps"
SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}"
export SOURCE_DATE_EPOCH
version="$(sed -n 's/^project(reelkite VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"

fail() { echo "FAIL: $*" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/reelkite-release.XXXXXX")"
trap 'rm -rf "$work"' EXIT

started=$(date +%s)
scripts/release.sh >"$work/first.log" 2>&1 || { cat "$work/first.log" >&2; fail "scripts/release.sh failed"; }
echo "release in $root: $(($(date +%s) - started)) s"

# The sources as they are now, tracked or new, without what git ignores.
copy="$work/copy"
mkdir -p "$copy"
git ls-files -z --cached --others --exclude-standard |
  tar --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -xf - -C "$copy"
started=$(date +%s)
"$copy/scripts/release.sh" >"$work/second.log" 2>&1 || { cat "$work/second.log" >&2; fail "the second release failed"; }
echo "release in $copy: $(($(date +%s) - started)) s"

dist="$root/dist"
(cd "$dist" && ls) >"$work/first.files"
(cd "$copy/dist" && ls) >"$work/second.files"
cmp -s "$work/first.files" "$work/second.files" ||
  fail "the two runs made different files: $(diff "$work/first.files" "$work/second.files" | tr '\n' ' ')"
differ=""
while read -r name; do
  cmp -s "$dist/$name" "$copy/dist/$name" || differ="$differ $name"
done <"$work/first.files"
[ -z "$differ" ] || fail "these differ between the two runs:$differ"
cmp -s "$root/build/windows/reelkite.exe" "$copy/build/windows/reelkite.exe" || fail "reelkite.exe differs between the two runs"
echo "ok: the two runs made the same $(wc -l <"$work/first.files") files"

(cd "$dist" && sha256sum --quiet -c SHA256SUMS) || fail "dist/ does not match SHA256SUMS"
[ "$(cut -d' ' -f3 "$dist/SHA256SUMS" | LC_ALL=C sort)" = "$(grep -vx SHA256SUMS "$work/first.files" | LC_ALL=C sort)" ] ||
  fail "SHA256SUMS does not list every other file of dist/"

zip="$dist/reelkite-$version-windows-x86_64.zip"
sbom="$dist/reelkite-$version.spdx.json"
if [ ! -f "$zip" ] || [ ! -f "$sbom" ]; then fail "dist/ lacks the zip or the SBOM of $version"; fi
listed="$(/usr/bin/python3 -c 'import sys, zipfile; print(" ".join(zipfile.ZipFile(sys.argv[1]).namelist()))' "$zip")"
[ "$listed" = "reelkite.exe README.txt LICENSE.txt THIRD-PARTY-NOTICES.txt" ] || fail "the zip holds: $listed"
mkdir "$work/unzipped"
/usr/bin/python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$zip" "$work/unzipped"
cmp -s "$work/unzipped/reelkite.exe" "$root/build/windows/reelkite.exe" || fail "the zip's exe is not the one built"

tests/release/pe.py "$work/unzipped/reelkite.exe" "$version"
/usr/bin/python3 packaging/windows/components.py check --components build/windows/reelkite-components.json \
  --notices "$work/unzipped/THIRD-PARTY-NOTICES.txt" --sbom "$sbom" --deps "$deps"

# The checks themselves: a linked archive of no known component fails the
# notices, and an exe without the resources fails pe.py.
sed '1a /usr/x86_64-w64-mingw32/lib/libunknown.a(unknown.o)' build/windows/reelkite.map >"$work/unknown.map"
if /usr/bin/python3 packaging/windows/components.py notices --map "$work/unknown.map" --deps "$deps" \
  --build build/windows --version "$version" --notices "$work/n.txt" --components "$work/c.json" 2>"$work/unknown.err"; then
  fail "the notices took a linked archive of no known component"
fi
grep -q 'libunknown.a' "$work/unknown.err" || fail "the notices' failure does not name the archive: $(cat "$work/unknown.err")"
if [ -f build/windows/reelkite_chaincost.exe ] && tests/release/pe.py build/windows/reelkite_chaincost.exe "$version" >/dev/null 2>&1; then
  fail "pe.py passed an exe without a version resource, manifest or icon"
fi

echo "ok: release $version"
for f in "$dist"/*; do
  echo "  $(basename "$f")  $(stat -c %s "$f") bytes  SHA-256 $(sha256sum "$f" | cut -d' ' -f1)"
done
echo "  in the zip: reelkite.exe SHA-256 $(sha256sum "$work/unzipped/reelkite.exe" | cut -d' ' -f1)"

tests/wine/smoke.sh "$work/unzipped/reelkite.exe"
