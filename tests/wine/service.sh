#!/bin/bash
# Runs the Windows program, unchanged, against the fake service under wine64,
# in a private world where the service's real host names lead to the fake:
#
#   tests/wine/service.sh EXE FAKESERVICE LINUX_PROGRAM
#
#   EXE            build/windows/reelkite.exe
#   FAKESERVICE    the Linux test program reelkite_fakeservice
#   LINUX_PROGRAM  the Linux build of reelkite, run beside the exe for comparison
#
# The world: private mount and network namespaces (unshare, so it needs root)
# with loopback up, /etc/hosts naming the API host, the short-link host and
# the video hosts at 127.0.0.1, the fake listening on 443 and 80 with a
# certificate made for those names, and the system's CA bundle replaced by
# one that also holds the test CA. A wineserver and a fresh prefix are made
# inside, since wine's sockets live in the wineserver. Nothing outside the
# namespaces changes.
#
# Checks, on the exe through Schannel:
# - "/api/parse" for a BV id, a page address with "?p=2", an https and an
#   http short link and a video whose API answers 412 with an HTML page gives
#   the same status and the same bytes as the Linux build in the same world
#   (whose answers the Linux tests check exactly);
# - "/api/dl" of a file of a few MiB gives the video server's bytes exactly;
# - a Range request gives 206, the right Content-Range and the file's tail;
# - a gzip-coded reply from the video server arrives decoded, with no length;
# - a video server that cannot be reached gives 502 and the failure text;
# - "/api/ping" is answered while a download is held open mid-body.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
limit=300  # seconds for any one wait; a first wine start is slow

if [ "${1:-}" != --inside ]; then
  [ $# = 3 ] || { echo "usage: $0 EXE FAKESERVICE LINUX_PROGRAM" >&2; exit 2; }
  [ "$(id -u)" = 0 ] || { echo "$0 makes network and mount namespaces: run it as root" >&2; exit 1; }
  for f in "$@"; do [ -f "$f" ] || { echo "missing: $f" >&2; exit 1; }; done
  # unshare makes every mount private to the new namespace.
  exec unshare --mount --net -- bash "$here/service.sh" --inside \
    "$(realpath "$1")" "$(realpath "$2")" "$(realpath "$3")"
fi
exe="$2" fakeservice="$3" linux="$4"

work="$(mktemp -d)"
fakepid="" exepid="" linuxpid="" heldpid=""
cleanup() {
  for p in $heldpid $exepid $linuxpid $fakepid; do kill "$p" 2>/dev/null || true; done
  WINEPREFIX="$work/prefix" timeout 60 "$wineserver" -k 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.err "$work"/*.head "$work"/*.body; do
    [ -s "$f" ] && { echo "--- ${f##*/}" >&2; head -c 2000 "$f" >&2; echo >&2; }
  done
  exit 1
}
. "$here/lib.sh"

# --- the world ---------------------------------------------------------------
ip link set lo up

"$fakeservice" 443 80 >"$work/fake.out" 2>"$work/fake.err" &
fakepid=$!
hasCa() { grep -q '^ca ' "$work/fake.out" || ! kill -0 "$fakepid" 2>/dev/null; }
waitFor "the fake service" hasCa
ca="$(sed -n 's/^ca //p' "$work/fake.out")"
[ -f "$ca" ] || fail "the fake service did not start"

# Only IPv4 entries, so that nothing tries ::1 where the fake does not listen.
cat >"$work/hosts" <<EOF
127.0.0.1 localhost
127.0.0.1 api.bilibili.com www.bilibili.com b23.tv
127.0.0.1 upos-sz-mirrorcos.bilivideo.com gzip.bilivideo.com held.bilivideo.com dead.bilivideo.com
EOF
mount --bind "$work/hosts" /etc/hosts
# wine's crypt32 fills its root store from this file when a prefix starts;
# the Linux build's libcurl reads it too.
bundle=/etc/ssl/certs/ca-certificates.crt
cat "$bundle" "$ca" >"$work/ca-bundle.crt"
mount --bind "$work/ca-bundle.crt" "$bundle"

startWine "$work/prefix"

# --- the two programs ----------------------------------------------------------
started() { [ -s "$1" ] || ! kill -0 "$2" 2>/dev/null; }

# The exe first, so that it has port 8787 as it would on a user's machine.
timeout 1800 "$wine" "$exe" -no-browser >"$work/exe.out" 2>"$work/exe.err" &
exepid=$!
waitFor "the exe's start line" started "$work/exe.out" "$exepid"
"$linux" -no-browser >"$work/linux.out" 2>"$work/linux.err" &
linuxpid=$!
waitFor "the Linux program's start line" started "$work/linux.out" "$linuxpid"
win="$(addressOf "$work/exe.out")"
lin="$(addressOf "$work/linux.out")"
[[ "$win" =~ ^http://127\.0\.0\.1:[0-9]+$ ]] || fail "no address from the exe"
[[ "$lin" =~ ^http://127\.0\.0\.1:[0-9]+$ ]] || fail "no address from the Linux program"
echo "exe at $win, Linux program at $lin"

# Prints the status; keeps the head in NAME.head (and in NAME.h with lower-cased
# names and no CR) and the body in NAME.body.
get() {  # name, base address, path, curl arguments...
  local name="$1" base="$2" path="$3"
  shift 3
  fetch -D "$work/$name.head" -o "$work/$name.body" -w '%{http_code}' "$@" "$base$path" ||
    fail "$name: no reply"
  tr -d '\r' <"$work/$name.head" | sed 's/^[^:]*:/\L&/' >"$work/$name.h"
}
header() { sed -n "s/^$2: //p" "$work/$1.h"; }  # name, lower-cased header name

# --- resolution ----------------------------------------------------------------
cases=(
  "200 BV1Qx4y1c7Kp"
  "200 https://www.bilibili.com/video/BV1Qx4y1c7Kp?p=2"
  "200 https://b23.tv/aBcD123"
  "200 【标题】 http://b23.tv/aBcD123?share_source=copy"
  "502 BV1Status412"
)
for c in "${cases[@]}"; do
  want="${c%% *}" link="${c#* }"
  status="$(get parse-exe "$win" /api/parse -G --data-urlencode "url=$link")"
  [ "$status" = "$want" ] || fail "parse of $link: the exe answered $status"
  status="$(get parse-linux "$lin" /api/parse -G --data-urlencode "url=$link")"
  [ "$status" = "$want" ] || fail "parse of $link: the Linux program answered $status"
  [ "$(header parse-exe content-type)" = "application/json; charset=utf-8" ] || fail "parse of $link: content type"
  cmp -s "$work/parse-exe.body" "$work/parse-linux.body" ||
    fail "parse of $link: the exe's answer differs from the Linux program's: $(cat "$work/parse-exe.body")"
  pass "parse $link: $want, $(wc -c <"$work/parse-exe.body") bytes as on Linux"
done

# --- relay ---------------------------------------------------------------------
video="https://upos-sz-mirrorcos.bilivideo.com/upgcxcode/27000102-1-208.mp4?e=ig8&platform=html5"
# The fake's video file as it serves it, to compare the relays with.
status="$(fetch --cacert "$ca" -o "$work/direct" -w '%{http_code} %{content_type}' "$video")" ||
  fail "the fake's video file"
size="$(stat -c %s "$work/direct")"
[ "$status" = "200 video/mp4" ] && [ "$size" = $((3 * 1024 * 1024 + 12345)) ] ||
  fail "the fake's video file: $status, $size bytes"
dl() {  # name, video address, curl arguments...: GET /api/dl for the address
  local name="$1" address="$2"
  shift 2
  get "$name" "$win" /api/dl -G --data-urlencode "u=$address" --data-urlencode "name=视频 1.mp4" "$@"
}

status="$(dl whole "$video")"
[ "$status" = 200 ] || fail "relay: $status"
[ "$(header whole content-length)" = "$size" ] || fail "relay: Content-Length $(header whole content-length)"
[ "$(header whole content-disposition)" = "attachment; filename*=UTF-8''%E8%A7%86%E9%A2%91%201.mp4" ] ||
  fail "relay: Content-Disposition $(header whole content-disposition)"
cmp -s "$work/whole.body" "$work/direct" || fail "relay: the bytes differ from the video server's"
pass "relay of $size bytes: exact"

from=1000000
status="$(dl tail "$video" -H "Range: bytes=$from-")"
[ "$status" = 206 ] || fail "ranged relay: $status"
[ "$(header tail content-range)" = "bytes $from-$((size - 1))/$size" ] ||
  fail "ranged relay: Content-Range $(header tail content-range)"
tail -c +$((from + 1)) "$work/direct" >"$work/direct-tail"
cmp -s "$work/tail.body" "$work/direct-tail" || fail "ranged relay: the bytes differ from the file's tail"
pass "relay from byte $from: 206, $(header tail content-range)"

coded="https://gzip.bilivideo.com/v.mp4"
fetch --cacert "$ca" -D "$work/coded-direct.head" -H 'Accept-Encoding: gzip' -o "$work/coded-direct" "$coded" ||
  fail "the fake's gzip file"
grep -qi '^content-encoding: gzip' "$work/coded-direct.head" || fail "the fake sent no gzip coding"
gzip -dc <"$work/coded-direct" >"$work/decoded" || fail "the fake's gzip file does not decode"
status="$(dl coded "$coded")"
[ "$status" = 200 ] || fail "gzip relay: $status"
[ -z "$(header coded content-encoding)" ] && [ -z "$(header coded content-length)" ] ||
  fail "gzip relay: a coding or a length was passed on"
cmp -s "$work/coded.body" "$work/decoded" || fail "gzip relay: not the decoded bytes"
pass "gzip-coded file relayed decoded, $(stat -c %s "$work/decoded") bytes"

dead="https://dead.bilivideo.com:1/v.mp4"
status="$(dl dead "$dead")"
[ "$status" = 502 ] || fail "unreachable video server: $status"
prefix="下载失败：Get \"$dead\": "
[[ "$(cat "$work/dead.body")" == "$prefix"?* ]] || fail "unreachable video server: $(cat "$work/dead.body")"
pass "unreachable video server: 502 $(cat "$work/dead.body")"

# A download held open after its first 64 KiB; a ping must still be answered.
fetch -o "$work/held" -G --data-urlencode "u=https://held.bilivideo.com/v.mp4" "$win/api/dl" 2>/dev/null &
heldpid=$!
heldStarted() { [ "$(stat -c %s "$work/held" 2>/dev/null || echo 0)" -ge 65536 ] || ! kill -0 "$heldpid" 2>/dev/null; }
waitFor "the held download's first bytes" heldStarted
kill -0 "$heldpid" 2>/dev/null || fail "the held download ended"
cmp -s -n 65536 "$work/held" "$work/direct" || fail "the held download's first bytes differ"
status="$(fetch -o /dev/null -w '%{http_code}' "$win/api/ping")" || fail "no answer to /api/ping"
[ "$status" = 204 ] || fail "/api/ping during a download: $status"
kill -0 "$heldpid" 2>/dev/null || fail "the held download ended"
kill "$heldpid"
heldpid=""
pass "/api/ping answered during a running download"

status="$(fetch -o /dev/null -w '%{http_code}' "$win/api/quit")" || fail "no answer to /api/quit"
code=0
wait "$exepid" || code=$?
exepid=""
[ "$code" = 0 ] || fail "the exe ended with status $code after /api/quit"
pass "/api/quit"
