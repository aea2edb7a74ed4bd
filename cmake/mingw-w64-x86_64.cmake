# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (packages
# g++-mingw-w64-x86-64-posix and gcc-mingw-w64-x86-64-posix). The posix thread
# model is the one whose libstdc++ has std::thread.
#
# Everything is linked statically (libgcc, libstdc++, winpthread), so the
# program imports only DLLs that ship with Windows.
#
# Libraries and headers are looked up only under CMAKE_FIND_ROOT_PATH: the
# MinGW sysroot plus whatever the caller passes (scripts/build-windows.sh
# passes the static libcurl and zlib prefix and a folder that links in the
# header-only Boost and nlohmann-json from /usr/include). Nothing is taken
# from the Linux system's own /usr/include or /usr/lib.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)

list(APPEND CMAKE_FIND_ROOT_PATH /usr/${_mingw})
list(REMOVE_DUPLICATES CMAKE_FIND_ROOT_PATH)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
