#!/bin/sh
# Builds the Windows program, build/windows/reelkite.exe, on Debian 12:
#
#   scripts/build-windows.sh
#
# Installs what is missing (as root), builds static zlib, nghttp2, OpenSSL and libcurl
# for Windows from Debian's source packages once (build/windows-deps, reused
# afterwards; REELKITE_WINDOWS_DEPS names another folder), then cross-compiles
# with MinGW-w64. The exe is linked statically and imports only DLLs that come
# with Windows. The build is reproducible: the last line is the exe's SHA-256,
# the same for the same sources wherever and whenever they are built.
# Beside it, THIRD-PARTY-NOTICES.txt: every component linked in, with its
# version and licence (packaging/windows/components.py).
set -eu
cd "$(dirname "$0")/.."
root="$(pwd)"
deps="${REELKITE_WINDOWS_DEPS:-$root/build/windows-deps}"
deps="$(mkdir -p "$deps" && cd "$deps" && pwd)"
out="$root/build/windows"
host=x86_64-w64-mingw32

scripts/deps.sh g++-mingw-w64-x86-64-posix perl dpkg-dev patch debian-archive-keyring \
  librsvg2-bin icoutils python3 python3-debian

scripts/build-curl-windows.sh "$deps"

# Boost (Beast, Asio) and nlohmann-json are header-only: the Debian packages'
# headers serve Windows as well. Only they are linked in, so that nothing else
# from the Linux /usr/include reaches the cross compiler.
headers="$deps/headers"
mkdir -p "$headers/include" "$headers/share/cmake"
ln -sfn /usr/include/boost "$headers/include/boost"
ln -sfn /usr/include/nlohmann "$headers/include/nlohmann"
ln -sfn /usr/share/cmake/nlohmann_json "$headers/share/cmake/nlohmann_json"

# Built before with another deps folder: the libraries found there would
# stay in CMake's cache and be linked still (the notices' check then fails
# the link), and an exe newer than the libraries here would not be linked
# again.
if [ -f "$out/CMakeCache.txt" ] && [ "$(cat "$out/deps-folder.txt" 2>/dev/null)" != "$deps" ]; then
  rm -f "$out/CMakeCache.txt" "$out/reelkite.exe"
fi
cmake -S . -B "$out" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_FIND_ROOT_PATH="$deps/prefix;$headers" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_EXE_LINKER_FLAGS_RELEASE=-s \
  -DBUILD_TESTING=OFF \
  -DREELKITE_STATIC_CURL=ON \
  -DREELKITE_WINDOWS_DEPS="$deps" \
  -DOPENSSL_USE_STATIC_LIBS=ON \
  -DCURL_NO_CURL_CMAKE=ON \
  -DCURL_INCLUDE_DIR="$deps/prefix/include" \
  -DCURL_LIBRARY="$deps/prefix/lib/libcurl.a"
echo "$deps" >"$out/deps-folder.txt"
cmake --build "$out" -j"$(nproc)"

# Anything but the system's own DLLs (the MinGW runtime, a zlib, nghttp2,
# OpenSSL or curl DLL) would have to be shipped next to the exe.
imports="$($host-objdump -p "$out/reelkite.exe" | sed -n 's/^[[:space:]]*DLL Name: //p')"
echo "reelkite.exe imports: $(echo "$imports" | tr '\n' ' ')"
if echo "$imports" | grep -qiE '^(lib|zlib|nghttp2|curl|ssl|crypto)'; then
  echo "reelkite.exe needs DLLs that do not come with Windows" >&2
  exit 1
fi
echo "built $out/reelkite.exe"
echo "SHA-256 $(sha256sum "$out/reelkite.exe" | cut -d' ' -f1)  reelkite.exe"
