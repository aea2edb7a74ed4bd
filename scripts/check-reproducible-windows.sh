#!/bin/sh
# Checks that the Windows build is reproducible: builds the program again from
# a copy of the same sources in another folder and compares the two exes byte
# for byte.
#
#   scripts/check-reproducible-windows.sh
#
# Needs build/windows/reelkite.exe (scripts/build-windows.sh); the second
# build reuses its libraries in build/windows-deps (or REELKITE_WINDOWS_DEPS), so only the program itself
# is compiled again.
set -eu
cd "$(dirname "$0")/.."
root="$(pwd)"
first="$root/build/windows/reelkite.exe"
[ -f "$first" ] || { echo "no $first: scripts/build-windows.sh builds it" >&2; exit 1; }

copy="$(mktemp -d "${TMPDIR:-/tmp}/reelkite-again.XXXXXX")"
trap 'rm -rf "$copy"' EXIT
# The sources as they are now, tracked or new, without what git ignores
# (a tracked file deleted since is left out).
git ls-files -z --cached --others --exclude-standard |
  tar --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -xf - -C "$copy"

start=$(date +%s)
REELKITE_WINDOWS_DEPS="${REELKITE_WINDOWS_DEPS:-$root/build/windows-deps}" "$copy/scripts/build-windows.sh" >"$copy/build.log" 2>&1 ||
  { cat "$copy/build.log" >&2; echo "the second build failed" >&2; exit 1; }
echo "second build in $copy: $(($(date +%s) - start)) s"

second="$copy/build/windows/reelkite.exe"
if ! cmp -s "$first" "$second"; then
  echo "FAIL: two builds of the same sources differ ($(cmp -l "$first" "$second" | wc -l) bytes)" >&2
  strings -a "$first" >"$copy/first.strings"
  strings -a "$second" >"$copy/second.strings"
  diff "$copy/first.strings" "$copy/second.strings" | head -n 20 >&2 || true
  exit 1
fi
echo "ok: reelkite.exe is the same in both folders, SHA-256 $(sha256sum "$first" | cut -d' ' -f1)"
