#!/bin/sh
# Builds static zlib, nghttp2, OpenSSL and libcurl for 64-bit Windows with
# MinGW-w64, from Debian's own source packages at pinned versions (the ones
# Debian 12 ships for Linux), into build/windows-deps/prefix.
#
#   scripts/build-curl-windows.sh [DEPS_DIR]     default: build/windows-deps
#
# libcurl: TLS through OpenSSL, as on Linux (the program has Windows judge
# every server's chain, libcurl/windows_trust.h), gzip through zlib, HTTP/2
# through nghttp2, HTTP and HTTPS only, no IDN, no public suffix list, no
# brotli/zstd, no CA file of its own and no OpenSSL configuration file read;
# patched so that a readable socket is not taken for a failed one
# (scripts/curl-windows-poll.patch), which judged kept HTTP/2 connections
# dead, and so that a handshake whose certificate check is made on another
# thread goes on instead of failing (scripts/curl-windows-retry-verify.patch).
# OpenSSL: libcrypto and libssl alone (no programs, tests, documentation,
# engines or loadable modules), and none of the ciphers and protocols that a
# TLS client of web servers never meets; a few minutes on two cores, most of
# the deps' time.
# nghttp2: the library alone (no programs, documentation, tests or bindings),
# about half a minute, most of it cmake's checks.
# All four with stack canaries and the checked copies of the C library
# (-fstack-protector-strong, _FORTIFY_SOURCE=2), as the program.
#
# A finished prefix is reused as it is; delete DEPS_DIR to build it again.
# File names that the code carries (__FILE__, as in a libcurl trace text) are
# relative to the source folder, so that the libraries, and the program
# linked with them, do not depend on where DEPS_DIR is.
# The sources come through apt with a private sources list and state folder
# inside DEPS_DIR; the system's apt configuration is left alone. Needs the
# packages g++-mingw-w64-x86-64-posix cmake make perl dpkg-dev patch (scripts/build-windows.sh
# installs them).
set -eu

root="$(cd "$(dirname "$0")/.." && pwd)"
deps="$(mkdir -p "${1:-$root/build/windows-deps}" && cd "${1:-$root/build/windows-deps}" && pwd)"

curl_version="${REELKITE_CURL_DEBIAN_VERSION:-7.88.1-10+deb12u15}"
zlib_version="${REELKITE_ZLIB_DEBIAN_VERSION:-1:1.2.13.dfsg-1}"
nghttp2_version="${REELKITE_NGHTTP2_DEBIAN_VERSION:-1.52.0-1+deb12u3}"
openssl_version="${REELKITE_OPENSSL_DEBIAN_VERSION:-3.0.20-1~deb12u2}"
mirror="${REELKITE_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
suite="${REELKITE_DEBIAN_SUITE:-bookworm}"

# Raised whenever the build below changes, so that a kept prefix is built
# again; a change to libcurl's patches does that by itself.
recipe=7
curl_patches="curl-windows-poll.patch curl-windows-retry-verify.patch"  # in scripts/
prefix="$deps/prefix"
stamp="$prefix/built-from.txt"
want="curl $curl_version
zlib $zlib_version
nghttp2 $nghttp2_version
openssl $openssl_version
curl patches $(for p in $curl_patches; do sha256sum "$root/scripts/$p" | cut -d' ' -f1; done | tr '\n' ' ')
recipe $recipe"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  echo "windows deps: reusing $prefix"
  exit 0
fi

toolchain="$root/cmake/mingw-w64-x86_64.cmake"
host=x86_64-w64-mingw32
jobs="$(nproc 2>/dev/null || echo 2)"
winver=0x0601  # Windows 7 API level, as the program itself
# Hardened as the program is (CMakeLists.txt): stack canaries and the checked
# copies, served by GCC's libssp, which the program's link takes in.
harden="-fstack-protector-strong -D_FORTIFY_SOURCE=2"

rm -rf "$prefix" "$deps/build"
mkdir -p "$deps/src" "$deps/build" "$prefix"

# --- sources -----------------------------------------------------------------
apt_dir="$deps/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/parts"
cat >"$apt_dir/sources.list" <<EOF
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $suite main
EOF
apt_private() {
  apt-get -q \
    -o Dir::Etc::SourceList="$apt_dir/sources.list" \
    -o Dir::Etc::SourceParts="$apt_dir/parts" \
    -o Dir::State::Lists="$apt_dir/lists" \
    -o Dir::Cache="$apt_dir/cache" \
    -o APT::Sandbox::User="$(id -un)" \
    "$@"
}
# Each pinned version unpacks into a folder of its own, so that changing a pin
# never reuses the sources of another Debian revision.
unpacked() {  # source package, version: its unpacked source tree, fetched when missing
  dir="$deps/src/$1_$(echo "$2" | tr ':' '_')"
  for tree in "$dir"/"$1"-*/; do
    [ -d "$tree" ] && { echo "${tree%/}"; return 0; }
  done
  rm -rf "$dir" && mkdir -p "$dir"
  [ -f "$apt_dir/updated" ] || { apt_private update >&2 && touch "$apt_dir/updated"; }
  (cd "$dir" && apt_private source "$1=$2") >&2
  for tree in "$dir"/"$1"-*/; do
    [ -d "$tree" ] && { echo "${tree%/}"; return 0; }
  done
  echo "windows deps: apt-get source $1=$2 unpacked nothing" >&2
  exit 1
}
rm -f "$apt_dir/updated"
zlib_src="$(unpacked zlib "$zlib_version")"
nghttp2_src="$(unpacked nghttp2 "$nghttp2_version")"
openssl_src="$(unpacked openssl "$openssl_version")"
curl_src="$(unpacked curl "$curl_version")"

# --- zlib --------------------------------------------------------------------
mkdir -p "$deps/build/zlib"
(
  cd "$deps/build/zlib"
  CHOST=$host CC=$host-gcc-posix AR=$host-ar RANLIB=$host-ranlib CFLAGS="-O2 $harden -ffile-prefix-map=$zlib_src=." \
    "$zlib_src/configure" --static --prefix="$prefix"
  make -j"$jobs" libz.a
  make install
)

# --- nghttp2 -----------------------------------------------------------------
# The library alone, static. Its headers declare the functions dllimport
# unless NGHTTP2_STATICLIB is defined, which libcurl's build does below.
# Its clock is GetTickCount64: with clock_gettime (from winpthreads) found as
# well, 1.52.0 calls a fallback that it then leaves undefined.
started=$(date +%s)
cmake -S "$nghttp2_src" -B "$deps/build/nghttp2" \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS="$harden -ffile-prefix-map=$nghttp2_src=. -D_WIN32_WINNT=$winver" \
  -DHAVE_CLOCK_GETTIME=0 \
  -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DENABLE_LIB_ONLY=ON \
  -DENABLE_STATIC_LIB=ON \
  -DENABLE_SHARED_LIB=OFF \
  -DENABLE_DOC=OFF \
  -DENABLE_FAILMALLOC=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_CUnit=ON
cmake --build "$deps/build/nghttp2" -j"$jobs"
cmake --install "$deps/build/nghttp2"
echo "windows deps: nghttp2 in $(($(date +%s) - started)) s"

# --- OpenSSL -----------------------------------------------------------------
# Built inside a copy of the source, so that the compiler sees relative file
# names (OpenSSL's error records carry __FILE__) without a -ffile-prefix-map,
# which would name this machine's folder in the compiler flags that OpenSSL
# records; the build date it records is the Debian package's. It is asked for no configuration file (libcurl below), and the
# folders compiled in for one are where only an administrator writes, never
# a drive's /usr/local as a MinGW build's defaults would be. Security level 2
# and the Windows 7 API level, as Debian's own build and the program.
started=$(date +%s)
openssl_copy="$deps/build/openssl-src"
cp -a "$openssl_src" "$openssl_copy"
(
  cd "$openssl_copy"
  export SOURCE_DATE_EPOCH
  SOURCE_DATE_EPOCH="$(dpkg-parsechangelog -l debian/changelog -STimestamp)"
  # shellcheck disable=SC2086  # $harden is two flags
  CC=gcc-posix ./Configure mingw64 --cross-compile-prefix=$host- \
    no-shared no-module no-engine no-tests no-comp no-ssl3 no-dtls no-sctp no-srtp no-srp \
    no-idea no-mdc2 no-rc5 no-seed no-sm2 no-sm3 no-sm4 no-whirlpool no-gost no-ec2m no-cms no-ts no-cmp \
    -D_WIN32_WINNT=$winver -DOPENSSL_TLS_SECURITY_LEVEL=2 $harden
  # Configure takes a Windows path for a relative one; make is told them as they are.
  make -j"$jobs" build_libs OPENSSLDIR="C:/Program Files/Common Files/SSL" \
    ENGINESDIR="C:/Program Files/OpenSSL/lib/engines-3" MODULESDIR="C:/Program Files/OpenSSL/lib/ossl-modules"
  mkdir -p "$prefix/lib" "$prefix/include/openssl"
  cp libssl.a libcrypto.a "$prefix/lib/"
  cp include/openssl/*.h "$prefix/include/openssl/"
)
echo "windows deps: OpenSSL in $(($(date +%s) - started)) s"

# --- libcurl -----------------------------------------------------------------
# OpenSSL's configuration file is not read: the program's TLS is the same
# whatever another program installed as openssl.cnf. Static OpenSSL needs
# crypt32, ws2_32 and bcrypt in cmake's checks as in the program's link.
started=$(date +%s)
# Built from a patched copy, so that the unpacked source stays as Debian ships it.
curl_copy="$deps/build/curl-src"
cp -a "$curl_src" "$curl_copy"
for p in $curl_patches; do
  patch -p1 -s --no-backup-if-mismatch -d "$curl_copy" <"$root/scripts/$p"
done
cmake -S "$curl_copy" -B "$deps/build/curl" \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_FIND_ROOT_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS="$harden -ffile-prefix-map=$curl_copy=. -DNGHTTP2_STATICLIB" \
  -DCMAKE_C_STANDARD_LIBRARIES="-lcrypt32 -lws2_32 -lbcrypt -ladvapi32" \
  -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DCURL_TARGET_WINDOWS_VERSION=$winver \
  -DBUILD_SHARED_LIBS=OFF \
  -DBUILD_CURL_EXE=OFF \
  -DBUILD_TESTING=OFF \
  -DENABLE_MANUAL=OFF \
  -DCURL_USE_SCHANNEL=OFF \
  -DCURL_USE_OPENSSL=ON \
  -DOPENSSL_ROOT_DIR="$prefix" \
  -DOPENSSL_USE_STATIC_LIBS=ON \
  -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON \
  -DCURL_CA_BUNDLE=none \
  -DCURL_CA_PATH=none \
  -DCURL_CA_FALLBACK=OFF \
  -DCURL_ZLIB=ON \
  -DHTTP_ONLY=ON \
  -DCURL_DISABLE_LDAP=ON \
  -DCURL_DISABLE_LDAPS=ON \
  -DENABLE_UNIX_SOCKETS=OFF \
  -DUSE_LIBIDN2=OFF \
  -DUSE_WIN32_IDN=OFF \
  -DCURL_USE_LIBPSL=OFF \
  -DCURL_USE_LIBSSH2=OFF \
  -DCURL_USE_LIBSSH=OFF \
  -DCURL_BROTLI=OFF \
  -DCURL_ZSTD=OFF \
  -DUSE_NGHTTP2=ON
cmake --build "$deps/build/curl" -j"$jobs"
cmake --install "$deps/build/curl"
echo "windows deps: libcurl in $(($(date +%s) - started)) s"

printf '%s\n' "$want" >"$stamp"
echo "windows deps: built $prefix"
