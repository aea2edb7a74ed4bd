#!/bin/bash
# Runs the Windows program, unchanged, against the fake service under wine64,
# in a private world where the service's real host names lead to the fake:
#
#   tests/wine/service.sh EXE FAKESERVICE LINUX_PROGRAM [CHAINCOST]
#
#   EXE            build/windows/reelkite.exe
#   FAKESERVICE    the Linux test program reelkite_fakeservice
#   LINUX_PROGRAM  the Linux build of reelkite, run beside the exe for comparison
#   CHAINCOST      build/windows/reelkite_chaincost.exe: when given, the
#                  cost of the exe's check of a chain is timed and printed
#
# The world: private mount and network namespaces (unshare, so it needs root)
# with loopback up, /etc/hosts naming the short-link host and the video hosts
# at 127.0.0.1 and the API host, seven more video hosts and a CA's host at
# 127.0.0.2, the fake listening on 127.0.0.1 ports 443 and 80 with a
# certificate made for those names, Debian's nginx on 127.0.0.2:443 (TLS 1.3
# and 1.2, HTTP/2 and HTTP/1.1) passing every request for the API host and
# for one video host (with the fake's certificate) on to the fake's port 80
# over kept-alive HTTP/1.1 connections and answering six video hosts itself:
# one with the fake's certificate, which does not name it, one with a
# self-signed certificate, and four with certificates of a second test CA's
# intermediate (the server's certificate alone, with an http:// address for
# the intermediate that nginx serves on 127.0.0.2:80, or alone without one,
# or with the intermediate, or expired and with it); and the system's CA
# bundle replaced by one that also holds both test CAs. A wineserver and a
# fresh prefix are made inside, since wine's sockets live in the wineserver,
# and wine's root store takes the test CAs from that bundle. Nothing outside
# the namespaces changes.
#
# Checks, on the exe through OpenSSL, with every server's chain judged by
# wine's CryptoAPI against its certificate store (it is given no CA file):
# - "/api/parse" for a BV id, a page address with "?p=2", an https and an
#   http short link and a video whose API answers 412 with an HTML page gives
#   the same status and the same bytes as the Linux build in the same world
#   (whose answers the Linux tests check exactly);
# - "/api/dl" of a file of a few MiB gives the video server's bytes exactly;
# - a Range request gives 206, the right Content-Range and the file's tail;
# - a gzip-coded reply from the video server arrives decoded, with no length;
# - a video server that cannot be reached gives 502 and the failure text;
# - video servers whose certificate names other hosts, signs itself, has
#   expired, or was sent without its intermediate and names no address for
#   it, are refused before any request: 502 and the client's text naming the
#   cause, the same bytes as from the Linux build, and nothing in nginx's log
#   for their names;
# - a video server that sends its intermediate is accepted; one that leaves
#   it out, its certificate naming an http:// address for it, is accepted
#   twice, the intermediate fetched once (by the exe alone: the Linux build
#   refuses that server), and the OCSP responder and the CRL that the
#   certificates name never asked;
# - a relay through nginx speaks TLS 1.3 (and HTTP/1.1, as the relay asks);
# - "/api/ping" is answered while a download is held open mid-body;
# - one "/api/parse" of a video offered at four qualities sends every API
#   request of the resolution (the view and four play addresses) over one
#   HTTP/2 connection with TLS 1.3, for the exe and for the Linux build alike
#   (read off nginx's access log), and both give the same bytes;
# - every open connection to the API host dropped without a word (nftables
#   in the namespace): the Linux build answers a paste right after; the exe,
#   whose TCP_MAXRT, TCP_KEEPCNT and SIO_TCP_INFO wine lacks (it asks for
#   each and goes on), once its keepalive probes have found the connection
#   dead;
# - in a second run of the exe, with the short-link host behind nginx and its
#   certificate's intermediate at an address that answers only after 30 s: a
#   paste of a BV id is answered while the short link's chain check still
#   waits for that intermediate, and the exe goes on and ends as before
#   after the short link's request has ended at its limit.
# Given CHAINCOST, the cost of the exe's check of a chain is printed, not
# checked; only that each timed chain is accepted and each intermediate left
# out is fetched once.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
limit=300  # seconds for any one wait; a first wine start is slow

if [ "${1:-}" != --inside ]; then
  [ $# = 3 ] || [ $# = 4 ] || { echo "usage: $0 EXE FAKESERVICE LINUX_PROGRAM [CHAINCOST]" >&2; exit 2; }
  [ "$(id -u)" = 0 ] || { echo "$0 makes network and mount namespaces: run it as root" >&2; exit 1; }
  for f in "$@"; do [ -f "$f" ] || { echo "missing: $f" >&2; exit 1; }; done
  # unshare makes every mount private to the new namespace.
  exec unshare --mount --net -- bash "$here/service.sh" --inside \
    "$(realpath "$1")" "$(realpath "$2")" "$(realpath "$3")" ${4:+"$(realpath "$4")"}
fi
exe="$2" fakeservice="$3" linux="$4" chaincost="${5:-}"

work="$(mktemp -d)"
fakepid="" nginxpid="" exepid="" linuxpid="" heldpid="" slowpid=""
cleanup() {
  for p in $heldpid $slowpid $exepid $linuxpid $nginxpid $fakepid; do kill "$p" 2>/dev/null || true; done
  WINEPREFIX="$work/prefix" timeout 60 "$wineserver" -k 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.err "$work"/*.head "$work"/*.body "$work"/nginx/error.log; do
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

# nginx answers for the API host with the fake's own certificate; every file
# it writes stays in $work/nginx. Its access log tells which requests shared
# a connection, with which TLS version and for which host. It takes TLS 1.2
# as well as 1.3, so that the log shows what the client chose.
mkdir "$work/nginx"
cert="$(sed -n 's/^cert //p' "$work/fake.out")"
key="$(sed -n 's/^key //p' "$work/fake.out")"
# A certificate that signs itself, as no CA anyone trusts does.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=selfsigned.bilivideo.com -addext subjectAltName=DNS:selfsigned.bilivideo.com \
  -keyout "$work/nginx/selfsigned.key" -out "$work/nginx/selfsigned.crt" 2>"$work/openssl.err" ||
  fail "no self-signed certificate: $(cat "$work/openssl.err")"

# A CA of the test's own, trusted as the fake's is, with an intermediate, and
# four video servers' certificates it signs: one whose server sends its
# certificate alone, the intermediate to be fetched from the http:// address
# that the certificate names (nginx serves it, and its log counts the
# fetches), one sent alone that names no such address, one sent with the
# intermediate, and one that has expired, sent with it too. The intermediate
# and the certificates that name its address name an OCSP responder and a
# CRL there as well, which nobody may ask.
chain="$work/nginx/chain"
mkdir "$chain"
quietly() {  # openssl arguments...: its notes shown only when it fails
  openssl "$@" 2>"$work/openssl.err" || fail "openssl $1: $(cat "$work/openssl.err")"
}
newKey() { quietly genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$chain/$1.key"; }
newKey root
quietly req -x509 -key "$chain/root.key" -days 10 -subj "/O=reelkite tests/CN=reelkite chain test root" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -out "$chain/root.crt"
cat >"$chain/ca.cnf" <<EOF
[ca]
default_ca = test
[test]
database = $chain/index.txt
new_certs_dir = $chain
serial = $chain/serial
default_md = sha256
policy = named
unique_subject = no
email_in_dn = no
[named]
organizationName = supplied
commonName = supplied
[intermediate]
basicConstraints = critical,CA:TRUE,pathlen:0
authorityInfoAccess = OCSP;URI:http://ca.reelkite.test/ocsp
crlDistributionPoints = URI:http://ca.reelkite.test/root.crl
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[server]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:\$ENV::host
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[fetched]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:\$ENV::host
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
authorityInfoAccess = caIssuers;URI:http://ca.reelkite.test/\$ENV::aia,OCSP;URI:http://ca.reelkite.test/ocsp
crlDistributionPoints = URI:http://ca.reelkite.test/intermediate.crl
EOF
: >"$chain/index.txt"
echo 1000 >"$chain/serial"
at() { date -u -d "$1" +%Y%m%d%H%M%SZ; }
issue() {  # name, host, issuer, extensions, from, until (as date -d takes them)[, the issuer's file name]
  newKey "$1"
  quietly req -new -key "$chain/$1.key" -subj "/O=reelkite tests/CN=$2" -out "$chain/$1.csr"
  host="$2" aia="${7:-intermediate.der}" quietly ca -batch -config "$chain/ca.cnf" -cert "$chain/$3.crt" -keyfile "$chain/$3.key" \
    -extensions "$4" -startdate "$(at "$5")" -enddate "$(at "$6")" -notext -in "$chain/$1.csr" -out "$chain/$1.crt"
}
issue intermediate "reelkite chain test intermediate" root intermediate '-1 hour' '+9 days'
issue fetched aia.bilivideo.com intermediate fetched '-1 hour' '+9 days'
issue orphan orphan.bilivideo.com intermediate server '-1 hour' '+9 days'
issue sent chain.bilivideo.com intermediate server '-1 hour' '+9 days'
issue expired expired.bilivideo.com intermediate server '-3 days' '-1 day'
mkdir "$chain/aia"
quietly x509 -in "$chain/intermediate.crt" -outform DER -out "$chain/aia/intermediate.der"
# Certificates for timing the check, each naming an address of its own for
# the intermediate, so that each first check fetches it.
costs=5
for i in $(seq $costs); do
  issue "cost-$i" aia.bilivideo.com intermediate fetched '-1 hour' '+9 days' "cost-$i.der"
  cp "$chain/aia/intermediate.der" "$chain/aia/cost-$i.der"
done
# The short-link host's certificate, for a second run of the exe: under an
# intermediate of its own, sent alone, naming an address for it that answers
# only after 30 s.
issue slow-intermediate "reelkite chain test slow intermediate" root intermediate '-1 hour' '+9 days'
issue shortlink b23.tv slow-intermediate fetched '-1 hour' '+9 days' slow/slow-intermediate.der
mkdir "$chain/aia/slow"
quietly x509 -in "$chain/slow-intermediate.crt" -outform DER -out "$chain/aia/slow/slow-intermediate.der"
cat "$chain/sent.crt" "$chain/intermediate.crt" >"$chain/sent-chain.crt"
cat "$chain/expired.crt" "$chain/intermediate.crt" >"$chain/expired-chain.crt"

cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 256; }
http {
  log_format connections '\$connection \$connection_requests \$server_protocol \$request_uri \$ssl_protocol \$host';
  access_log $work/nginx/access.log connections;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  upstream fake {
    server 127.0.0.1:80;
    keepalive 16;
  }
  ssl_protocols TLSv1.2 TLSv1.3;
  server {
    listen 127.0.0.2:443 ssl http2 default_server;
    server_name api.bilibili.com front.bilivideo.com;
    ssl_certificate $cert;
    ssl_certificate_key $key;
    location / {
      proxy_pass http://fake;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$host;
      proxy_buffering off;
    }
  }
  server {
    listen 127.0.0.2:443 ssl http2;
    server_name deep.upos.bilivideo.com;
    ssl_certificate $cert;
    ssl_certificate_key $key;
    return 200 "reached\n";
  }
  server {
    listen 127.0.0.2:443 ssl http2;
    server_name selfsigned.bilivideo.com;
    ssl_certificate $work/nginx/selfsigned.crt;
    ssl_certificate_key $work/nginx/selfsigned.key;
    return 200 "reached\n";
  }
  server {
    listen 127.0.0.2:443 ssl http2;
    server_name aia.bilivideo.com;
    ssl_certificate $chain/fetched.crt;
    ssl_certificate_key $chain/fetched.key;
    return 200 "reached\n";
  }
  server {
    listen 127.0.0.2:443 ssl http2;
    server_name orphan.bilivideo.com;
    ssl_certificate $chain/orphan.crt;
    ssl_certificate_key $chain/orphan.key;
    return 200 "reached\n";
  }
  server {
    listen 127.0.0.2:443 ssl http2;
    server_name chain.bilivideo.com;
    ssl_certificate $chain/sent-chain.crt;
    ssl_certificate_key $chain/sent.key;
    return 200 "reached\n";
  }
  server {
    listen 127.0.0.2:443 ssl http2;
    server_name expired.bilivideo.com;
    ssl_certificate $chain/expired-chain.crt;
    ssl_certificate_key $chain/expired.key;
    return 200 "reached\n";
  }
  server {
    listen 127.0.0.2:443 ssl http2;
    server_name b23.tv;
    ssl_certificate $chain/shortlink.crt;
    ssl_certificate_key $chain/shortlink.key;
    location / {
      proxy_pass http://fake;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$host;
    }
  }
  server {
    listen 127.0.0.2:80;
    server_name ca.reelkite.test;
    location / {
      root $chain/aia;
      default_type application/pkix-cert;
    }
    # Answers after 30 s: nginx first waits that long for a connection to an
    # address whose packets are dropped (nftables, below), then serves the
    # file. While it waits, its connect stands in the SYN-SENT state.
    location /slow/ {
      proxy_pass http://127.0.0.3:81;
      proxy_connect_timeout 30s;
      error_page 502 504 = @slow;
    }
    location @slow {
      root $chain/aia;
      default_type application/pkix-cert;
    }
  }
}
EOF
/usr/sbin/nginx -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" 2>"$work/nginx.err" &
nginxpid=$!

# Only IPv4 entries, so that nothing tries ::1 where nothing listens.
cat >"$work/hosts" <<EOF
127.0.0.1 localhost
127.0.0.2 api.bilibili.com front.bilivideo.com deep.upos.bilivideo.com selfsigned.bilivideo.com
127.0.0.2 aia.bilivideo.com orphan.bilivideo.com chain.bilivideo.com expired.bilivideo.com ca.reelkite.test
127.0.0.1 www.bilibili.com b23.tv
127.0.0.1 upos-sz-mirrorcos.bilivideo.com gzip.bilivideo.com held.bilivideo.com dead.bilivideo.com
EOF
mount --bind "$work/hosts" /etc/hosts

# nginx is up, offers HTTP/2 and hands the request on to the fake.
nginxAnswers() {
  [ "$(fetch --http2 --cacert "$ca" -o /dev/null -w '%{http_version} %{http_code}' \
    "https://api.bilibili.com/x/web-interface/view?bvid=BV1Qx4y1c7Kp" 2>/dev/null)" = "2 200" ] ||
    ! kill -0 "$nginxpid" 2>/dev/null
}
waitFor "nginx" nginxAnswers
kill -0 "$nginxpid" 2>/dev/null || fail "nginx ended: $(cat "$work/nginx.err")"
pass "nginx in front of the API host: HTTP/2 and the fake's answer"

# wine's crypt32 fills its root store from this file when a prefix starts,
# and the exe trusts that store; the Linux build's libcurl reads the file.
bundle=/etc/ssl/certs/ca-certificates.crt
cat "$bundle" "$ca" "$chain/root.crt" >"$work/ca-bundle.crt"
mount --bind "$work/ca-bundle.crt" "$bundle"

startWine "$work/prefix"

# --- the two programs ----------------------------------------------------------
started() { [ -s "$1" ] || ! kill -0 "$2" 2>/dev/null; }

# The exe first, so that it has port 8787 as it would on a user's machine.
# wine's notes on the socket options it lacks go to exe.err.
WINEDEBUG=-all,fixme+winsock timeout 1800 "$wine" "$exe" -no-browser >"$work/exe.out" 2>"$work/exe.err" &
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
dlAt() {  # name, base address, video address, curl arguments...: GET /api/dl for the address
  local name="$1" base="$2" address="$3"
  shift 3
  get "$name" "$base" /api/dl -G --data-urlencode "u=$address" --data-urlencode "name=视频 1.mp4" "$@"
}
dl() { dlAt "$1" "$win" "${@:2}"; }  # the same, from the exe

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

# Video servers not to be trusted: refused in the handshake, with the cause in
# the client's words, the same on both systems; nginx logs no request for them.
log="$work/nginx/access.log"
loggedFor() { [ -f "$log" ] && grep -q " $1\$" "$log"; }  # host
refusals=(
  "https://deep.upos.bilivideo.com/v.mp4|SSL: no alternative certificate subject name matches target host name 'deep.upos.bilivideo.com'"
  "https://selfsigned.bilivideo.com/v.mp4|SSL certificate problem: self-signed certificate"
  "https://expired.bilivideo.com/v.mp4|SSL certificate problem: certificate has expired"
  "https://orphan.bilivideo.com/v.mp4|SSL certificate problem: unable to get local issuer certificate"
)
for r in "${refusals[@]}"; do
  address="${r%%|*}" cause="${r#*|}"
  status="$(dlAt refused-exe "$win" "$address")"
  [ "$status" = 502 ] || fail "$address: the exe answered $status"
  [ "$(cat "$work/refused-exe.body")" = "下载失败：Get \"$address\": $cause" ] ||
    fail "$address: the exe's text: $(cat "$work/refused-exe.body")"
  status="$(dlAt refused-linux "$lin" "$address")"
  [ "$status" = 502 ] || fail "$address: the Linux program answered $status"
  cmp -s "$work/refused-exe.body" "$work/refused-linux.body" ||
    fail "$address: the Linux program's text differs: $(cat "$work/refused-linux.body")"
  host="${address#https://}"
  ! loggedFor "${host%%/*}" || fail "$address: a request reached the server"
  pass "refused $address: 502 $(cat "$work/refused-exe.body")"
done

# Chains the exe leaves to Windows: an intermediate the server sent counts;
# one it left out is fetched from the address its certificate names, once,
# and known for the next connection (the Linux build, which fetches nothing,
# refuses that server, as OpenSSL does everywhere).
asked() { awk '$NF == "ca.reelkite.test" { print $4 }' "$log"; }  # what was asked of the CA's host
fetches() { asked | grep -c '\.der$' || true; }
askedRevocation() { asked | grep -qv '\.der$'; }
for c in "chain.bilivideo.com 0" "aia.bilivideo.com 1" "aia.bilivideo.com 1"; do
  host="${c% *}" want="${c#* }"
  status="$(dlAt accepted "$win" "https://$host/v.mp4")"
  [ "$status" = 200 ] && [ "$(cat "$work/accepted.body")" = reached ] ||
    fail "$host: the exe answered $status: $(cat "$work/accepted.body")"
  [ "$(fetches)" = "$want" ] || fail "$host: the intermediate fetched $(fetches) times, not $want"
  ! askedRevocation || fail "$host: revocation asked about: $(asked | paste -sd ' ')"
  pass "the exe: $host accepted, the intermediate fetched $want times in all"
done
status="$(dlAt accepted "$lin" https://chain.bilivideo.com/v.mp4)"
[ "$status" = 200 ] || fail "chain.bilivideo.com: the Linux program answered $status"
status="$(dlAt missing-linux "$lin" https://aia.bilivideo.com/v.mp4)"
[ "$status" = 502 ] && [ "$(cat "$work/missing-linux.body")" = \
  "下载失败：Get \"https://aia.bilivideo.com/v.mp4\": SSL certificate problem: unable to get local issuer certificate" ] ||
  fail "aia.bilivideo.com: the Linux program answered $status: $(cat "$work/missing-linux.body")"
pass "Linux: aia.bilivideo.com refused, $(cat "$work/missing-linux.body")"

# What the exe's check of a chain costs, timed by the exe's own code in a
# program of its own (CHAINCOST), not asserted. First two complete chains,
# the fake's server certificate under its root (the process's first check)
# and chain.bilivideo.com's with its intermediate; then certificates that
# each name an address of their own for the intermediate, fetched at their
# first check (the process's first fetch comes with the first of them).
if [ -n "$chaincost" ]; then
  before="$(fetches)"
  files=()
  for f in "$cert" "$chain/sent-chain.crt" "$chain"/cost-*.crt; do files+=("Z:$f"); done
  timeout "$limit" "$wine" "$chaincost" 200 "${files[@]}" >"$work/cost.out" 2>"$work/cost.err" ||
    fail "the chain check's timing: $(cat "$work/cost.err")"
  tr -d '\r' <"$work/cost.out" | sed 's/^/cost: /'
  [ "$(grep -c ': ok;' "$work/cost.out")" = $((costs + 2)) ] || fail "the chain check's timing: a chain refused"
  [ "$(fetches)" = $((before + costs)) ] ||
    fail "the chain check's timing: $(($(fetches) - before)) fetches of the intermediate, not $costs"
  ! askedRevocation || fail "the chain check's timing: revocation asked about: $(asked | paste -sd ' ')"
fi

# A video server behind nginx: the relay's connection speaks TLS 1.3, and
# HTTP/1.1 as the relay asks for a download.
front="https://front.bilivideo.com/upgcxcode/27000102-1-208.mp4?e=ig8&platform=html5"
status="$(dl front "$front")"
[ "$status" = 200 ] || fail "relay through nginx: $status"
cmp -s "$work/front.body" "$work/direct" || fail "relay through nginx: the bytes differ from the video server's"
waitFor "nginx's log of the relay" loggedFor front.bilivideo.com
protocols="$(grep ' front.bilivideo.com$' "$log" | cut -d' ' -f3,5 | sort -u | paste -sd ';')"
[ "$protocols" = "HTTP/1.1 TLSv1.3" ] || fail "relay through nginx: $protocols"
pass "relay through nginx: $protocols, exact"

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

# --- one connection per resolution ---------------------------------------------
# Each program resolves a video offered at four qualities, for the first time,
# and nginx's access log gives that resolution's requests: the view and the
# play addresses at 64, then 80, 32 and 16 side by side. All five go over one
# connection with HTTP/2.
linesLogged() { wc -l <"$log"; }
atLeastLogged() { [ "$(linesLogged)" -ge "$1" ]; }
resolveLogged() {  # name, base address: the reply in NAME.body, nginx's lines in NAME.log
  local name="$1" base="$2" before status
  before="$(linesLogged)"
  status="$(get "$name" "$base" /api/parse -G --data-urlencode "url=BV1Qualities")"
  [ "$status" = 200 ] || fail "parse of BV1Qualities ($name): $status"
  waitFor "nginx's log of the $name resolution" atLeastLogged $((before + 5))
  tail -n +$((before + 1)) "$log" >"$work/$name.log"
}
resolveLogged qualities-exe "$win"
resolveLogged qualities-linux "$lin"
cmp -s "$work/qualities-exe.body" "$work/qualities-linux.body" ||
  fail "parse of BV1Qualities: the exe's answer differs from the Linux program's: $(cat "$work/qualities-exe.body")"
[ "$(grep -o '"quality":[0-9]*' "$work/qualities-exe.body" | tr '\n' ' ')" = \
  '"quality":80 "quality":64 "quality":32 "quality":16 ' ] ||
  fail "parse of BV1Qualities: not the four qualities: $(cat "$work/qualities-exe.body")"
pass "parse BV1Qualities: four qualities, $(wc -c <"$work/qualities-exe.body") bytes as on Linux"

# What is wrong with a resolution's log lines; nothing when they are the
# view and the four play addresses on one HTTP/2 connection with TLS 1.3.
unshared() {  # log file
  local asked connections protocols
  asked="$(cut -d' ' -f4 "$1" | sed -e 's|^/x/web-interface/view?.*|view|' \
    -e 's|^/x/player/playurl?.*[?&]qn=\([0-9]*\).*|playurl qn=\1|' | sort | tr '\n' ',')"
  connections="$(cut -d' ' -f1 "$1" | sort -u | wc -l)"
  protocols="$(cut -d' ' -f3,5 "$1" | sort -u | tr '\n' ',')"
  [ "$asked" = "playurl qn=16,playurl qn=32,playurl qn=64,playurl qn=80,view," ] ||
    echo "not the view and four play addresses: $asked"
  [ "$connections" = 1 ] || echo "$connections connections"
  [ "$protocols" = "HTTP/2.0 TLSv1.3," ] || echo "protocols $protocols"
}
shared=yes
for name in exe linux; do
  problems="$(unshared "$work/qualities-$name.log")"
  if [ -z "$problems" ]; then
    pass "$name: the resolution's 5 API requests went over one HTTP/2 connection with TLS 1.3" \
      "(nginx's connection $(cut -d' ' -f1 "$work/qualities-$name.log" | head -n 1), $(cut -d' ' -f5 "$work/qualities-$name.log" | head -n 1))"
  else
    shared=no
    echo "FAIL: $name: the resolution's API requests did not share one HTTP/2 connection with TLS 1.3: $(echo "$problems" | paste -sd ';')" >&2
    echo "  nginx's access log (connection, request on it, protocol, address, TLS, host):" >&2
    sed 's/^/    /' "$work/qualities-$name.log" >&2
  fi
done
[ "$shared" = yes ] || fail "a resolution's API requests were spread over several connections or not on TLS 1.3"

# --- the network changing under it -------------------------------------------
# Every connection to nginx open now, the exe's and the Linux program's, is
# dropped without a word: their packets vanish both ways, with no FIN and no
# reset, as when a VPN is switched on, while new connections pass.
established() { ss -Htn state established '( dst 127.0.0.2:443 )' | awk '{ sub(/.*:/, "", $3); print $3 }'; }
ports="$(established | paste -sd, -)"
[ -n "$ports" ] || fail "no kept connection to the API host to drop"
nft add table inet dropped
nft add chain inet dropped input '{ type filter hook input priority 0; }'
nft add rule inet dropped input ip daddr 127.0.0.2 tcp dport 443 tcp sport "{ $ports }" drop
nft add rule inet dropped input ip saddr 127.0.0.2 tcp sport 443 tcp dport "{ $ports }" drop
# The Linux build finds its connection dead within seconds of a request on it
# (TCP_USER_TIMEOUT) and sends the request again on a new one.
started=$SECONDS
status="$(get drop-linux "$lin" /api/parse -G --data-urlencode "url=BV1Qualities")"
[ "$status" = 200 ] || fail "Linux: a paste right after a silent drop: $status $(cat "$work/drop-linux.body")"
pass "Linux: a paste right after a silent drop: 200 in $((SECONDS - started)) s"
# wine takes the keepalive times (SIO_KEEPALIVE_VALS) but none of the other
# TCP options (TCP_MAXRT, TCP_KEEPCNT: WSAENOPROTOOPT, which the exe goes
# on without): its system gives up on the silent connection after the
# keepalive probes, and the exe's next paste opens a new one.
for optname in 0x00000005 0x00000010; do
  grep -q "optname $optname" "$work/exe.err" || fail "the exe set no TCP option $optname on its sockets"
done
# Nor SIO_TCP_INFO: the exe asked for each connection's round trip, and took
# its TCP handshake's time instead.
grep -q "unimplemented ioctl _WSAIORW(IOC_VENDOR, 39)" "$work/exe.err" ||
  fail "the exe asked no connection for its round trip (SIO_TCP_INFO)"
pass "wine lacks TCP_MAXRT, TCP_KEEPCNT and SIO_TCP_INFO; the exe asked for each and went on"
goneDead() { ! established | grep -qxE "$(echo "$ports" | tr , '|')"; }
waitFor "the dropped connections to be found dead" goneDead
pass "the dropped connections found dead after $((SECONDS - started)) s (wine: keepalive probes only)"
status="$(get drop-exe "$win" /api/parse -G --data-urlencode "url=BV1Qualities")"
[ "$status" = 200 ] || fail "the exe: a paste after a silent drop: $status $(cat "$work/drop-exe.body")"
cmp -s "$work/drop-exe.body" "$work/qualities-exe.body" || fail "the exe: the paste after the drop differs"
pass "the exe: a paste after a silent drop: 200, the same bytes"
nft delete table inet dropped

# Quits the exe through its page and waits for it to end with status 0.
quitExe() {  # the exe's name in the messages
  fetch -o /dev/null "$win/api/quit" || fail "no answer to /api/quit ($1)"
  local code=0
  wait "$exepid" || code=$?
  exepid=""
  [ "$code" = 0 ] || fail "$1 ended with status $code after /api/quit"
}
quitExe "the exe"
pass "/api/quit"

# --- a chain check that waits on the network -----------------------------------
# The exe again, fresh (no connection, nothing cached), with the short-link
# host moved behind nginx, whose certificate for it names an address for its
# intermediate that answers only after 30 s. The short link is asked for on
# the thread that carries every API request, as the API's are; while
# Windows waits for that intermediate, a paste of a bare BV id must be
# answered in full: the paste's answer is in hand while the fetch of the
# intermediate still waits (nginx has logged no answer to it: it logs one
# when it answers, or when the client gives up, before it takes any later
# request of the exe) and the short link's request is still open. A check
# made on that thread would hold the paste until the fetch had ended.
sed 's/^127\.0\.0\.1 www\.bilibili\.com b23\.tv$/127.0.0.1 www.bilibili.com\n127.0.0.2 b23.tv/' "$work/hosts" >"$work/hosts.new"
cat "$work/hosts.new" >"$work/hosts"  # in place: /etc/hosts is bound to this file
grep -qx '127.0.0.2 b23.tv' /etc/hosts || fail "b23.tv not moved to nginx"
nft add table inet slow
nft add chain inet slow input '{ type filter hook input priority 0; }'
nft add rule inet slow input ip daddr 127.0.0.3 tcp dport 81 drop
WINEDEBUG=-all timeout 1800 "$wine" "$exe" -no-browser >"$work/exe2.out" 2>"$work/exe2.err" &
exepid=$!
waitFor "the second exe's start line" started "$work/exe2.out" "$exepid"
win="$(addressOf "$work/exe2.out")"
[[ "$win" =~ ^http://127\.0\.0\.1:[0-9]+$ ]] || fail "no address from the second exe"
slowLogged() { grep -q ' /slow/slow-intermediate\.der ' "$log"; }
! slowLogged || fail "the slow intermediate was asked for before the short link"
fetch -o "$work/slowlink.body" -w '%{http_code}' -G --data-urlencode "url=https://b23.tv/aBcD123" \
  "$win/api/parse" >"$work/slowlink.status" 2>/dev/null &
slowpid=$!
asked=$SECONDS
fetchWaits() { [ -n "$(ss -Htn state syn-sent '( dst 127.0.0.3:81 )')" ] || ! kill -0 "$slowpid" 2>/dev/null; }
waitFor "the short-link host's intermediate to be asked for" fetchWaits
kill -0 "$slowpid" 2>/dev/null || fail "the short link was answered before its intermediate: $(cat "$work/slowlink.body")"
status="$(get aside-exe "$win" /api/parse -G --data-urlencode "url=BV1Qx4y1c7Kp")"
[ "$status" = 200 ] || fail "a paste while a chain check waits: $status $(cat "$work/aside-exe.body")"
! slowLogged || fail "the paste was answered only once the fetch of the intermediate had ended"
kill -0 "$slowpid" 2>/dev/null || fail "the short link's request ended before the paste was answered"
status="$(get aside-linux "$lin" /api/parse -G --data-urlencode "url=BV1Qx4y1c7Kp")"
[ "$status" = 200 ] && cmp -s "$work/aside-exe.body" "$work/aside-linux.body" ||
  fail "a paste while a chain check waits: not the Linux program's answer: $(cat "$work/aside-exe.body")"
pass "a BV paste answered, as on Linux, while the short link's chain check waits on its intermediate" \
  "($((SECONDS - asked)) s after the short link was asked for)"
# The short link itself ends at its own limit, the check still waiting.
code=0
wait "$slowpid" || code=$?
slowpid=""
[ "$code" = 0 ] || fail "the short link's request: curl failed ($code)"
# Unanswered, the short link leaves the pasted text as it is, which names no video.
[ "$(cat "$work/slowlink.status")" = 400 ] || fail "the short link's request: $(cat "$work/slowlink.status")"
echo "the short link while its intermediate was held: $(cat "$work/slowlink.status") $(cat "$work/slowlink.body")" \
  "after $((SECONDS - asked)) s"
# The check goes on after its connection has gone, and the exe with it: a
# paste is answered, and the exe ends at /api/quit, whether the fetch of the
# intermediate still waits then or not (it waits for 30 s, the short link's
# limit is 20 s).
status="$(get aside-after "$win" /api/parse -G --data-urlencode "url=BV1Qx4y1c7Kp")"
[ "$status" = 200 ] && cmp -s "$work/aside-after.body" "$work/aside-linux.body" ||
  fail "a paste after the short link's request ended: $status $(cat "$work/aside-after.body")"
pass "a paste after the short link's request ended: 200"
if slowLogged; then waiting="had ended"; else waiting="still waited"; fi
quitExe "the second exe"
pass "/api/quit (second exe), $((SECONDS - asked)) s after the short link was asked for; the fetch of its intermediate $waiting"
