#!/bin/sh
# Installs what is missing (nginx for the peers and the API front), builds in
# build/bench and runs the benchmark; arguments go to reelkite_bench.
#
#   scripts/bench.sh [--parts relay,paste,startup] [--size-mib 1024] [--rounds 7] ...
#                    [--round-trips-ms 50,200] [--cases first,later,idle] [--idle-s 125] ...
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh nginx
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/bench -j"$(nproc)" --target reelkite_bench
exec build/bench/bench/reelkite_bench "$@"
