#!/bin/bash
# Runs the Windows build under wine64 and checks what can be checked there:
#
#   tests/wine/smoke.sh [path/to/reelkite.exe]     default: build/windows/reelkite.exe
#
# - a bad option: its message and the usage on standard error as UTF-8 with
#   bare line feeds, a non-ASCII argument included, and status 2;
# - the same message on a console (a pseudo-terminal, which wine turns into
#   one) shows its Chinese text, so it went out as UTF-16;
# - the two start lines on redirected standard output, UTF-8 with bare line feeds;
# - "/" answers with the embedded page, byte for byte;
# - a foreign Host header is refused with 403;
# - the browser launch reaches the system's URL handler: rundll32
#   url.dll,FileProtocolHandler hands the address to wine's winebrowser,
#   which runs the host's xdg-open; a fake xdg-open records it;
# - "/api/quit" ends the process with status 0.
#
# Needs wine64 and wine (Debian packages) and curl. Uses a fresh wine prefix in
# a temporary folder, removed afterwards.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
exe="$(realpath -e "${1:-$root/build/windows/reelkite.exe}")" ||
  { echo "no reelkite.exe: scripts/build-windows.sh builds it" >&2; exit 1; }
page="$root/web/index.html"
limit=300  # seconds for any one wait; a first wine start is slow

work="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid" 2>/dev/null || true; fi
  WINEPREFIX="$work/prefix" timeout 60 "$wineserver" -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in out err console opened; do
    [ -f "$work/$f" ] && { echo "--- $f" >&2; cat -A "$work/$f" >&2 || true; }
  done
  exit 1
}
. "$here/lib.sh"

# The host's URL handler, as winebrowser finds it on PATH.
mkdir -p "$work/bin"
cat >"$work/bin/xdg-open" <<EOF
#!/bin/sh
printf '%s\n' "\$*" >>"$work/opened"
EOF
chmod +x "$work/bin/xdg-open"
export PATH="$work/bin:$PATH"

startWine "$work/prefix"

# A bad option, with an argument beyond ASCII.
code=0
timeout "$limit" "$wine" "$exe" -é >"$work/out" 2>"$work/err" || code=$?
[ "$code" = 2 ] || fail "a bad option ended with status $code"
[ ! -s "$work/out" ] || fail "a bad option wrote to standard output"
[ "$(sed -n 1p "$work/err")" = "flag provided but not defined: -é" ] || fail "no UTF-8 message for a bad option"
[ "$(sed -n 3,4p "$work/err")" = $'  -no-browser\n    \t不自动打开浏览器' ] || fail "no usage text"
! grep -q $'\r' "$work/err" || fail "carriage returns on standard error"
pass "a bad option: UTF-8 message and usage, status 2"

# The same on a console: script(1) gives wine a terminal, which it makes a console of.
code=0
SHELL=/bin/bash timeout "$limit" script -qec "$(printf '%q ' "$wine" "$exe" -é)" "$work/console" >/dev/null 2>&1 || code=$?
[ "$code" = 2 ] || fail "a bad option on a console ended with status $code"
grep -qF "flag provided but not defined: -é" "$work/console" && grep -qF "不自动打开浏览器" "$work/console" ||
  fail "the console does not show the message"
pass "a bad option on a console: the text shows"

# The program, with its standard output redirected to a file.
: >"$work/out"
timeout "$limit" "$wine" "$exe" >"$work/out" 2>"$work/err" &
pid=$!

hasTwoLines() { [ "$(wc -l <"$work/out")" -ge 2 ] || ! kill -0 "$pid" 2>/dev/null; }
waitFor "the start lines" hasTwoLines
address="$(addressOf "$work/out")"
[[ "$address" =~ ^http://127\.0\.0\.1:[0-9]+$ ]] || fail "no address in the first line: $(sed -n 1p "$work/out")"
printf 'Reelkite 已启动： %s\n关闭浏览器页面或按 Ctrl+C 即可退出。\n' "$address" >"$work/expected"
cmp -s "$work/out" "$work/expected" || fail "the start lines are not UTF-8 lines with bare line feeds"
pass "start lines, page at $address"

status="$(fetch -o "$work/page" -w '%{http_code} %{content_type}' "$address/")" || fail "GET / failed"
[ "$status" = "200 text/html; charset=utf-8" ] || fail "GET / answered $status"
cmp -s "$work/page" "$page" || fail "GET / is not web/index.html"
pass "GET / is the page"

status="$(fetch -o "$work/refused" -w '%{http_code}' -H 'Host: example.com' "$address/")" ||
  fail "GET / for a foreign host failed"
[ "$status" = 403 ] && [ "$(cat "$work/refused")" = forbidden ] || fail "a foreign host got $status"
pass "a foreign host gets 403"

opened() { [ -f "$work/opened" ] && grep -qxF -e "$address" -e "$address/" "$work/opened"; }
waitFor "the browser launch" opened
pass "the URL handler got $(head -n 1 "$work/opened")"

status="$(fetch -o /dev/null -w '%{http_code}' "$address/api/quit")" || fail "GET /api/quit failed"
[ "$status" = 204 ] || fail "/api/quit answered $status"
code=0
wait "$pid" || code=$?
pid=""
[ "$code" = 0 ] || fail "the program ended with status $code after /api/quit"
pass "/api/quit ends the program with status 0"
