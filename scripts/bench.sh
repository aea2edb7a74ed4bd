#!/bin/sh
# Installs what is missing (nginx for the peers), builds in build/bench and
# runs the relay benchmark; arguments go to reelkite_bench.
#
#   scripts/bench.sh [--size-mib 1024] [--rounds 7] [--batches 3] ...
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh nginx
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/bench -j"$(nproc)" --target reelkite_bench
exec build/bench/bench/reelkite_bench "$@"
