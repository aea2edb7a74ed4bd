#!/bin/sh
# Builds the libFuzzer targets of fuzz/ with clang in build/fuzz and runs them:
#
#   scripts/fuzz.sh [SECONDS]   fuzzes each target for SECONDS (default 60)
#   scripts/fuzz.sh --replay    runs each target once over its kept inputs
#
# Fuzzing starts from a scratch copy of fuzz/corpus (build/fuzz/work); the
# kept corpus is never written to. A crash makes the script fail and names
# the input that caused it (under build/fuzz/crashes); once the bug is
# fixed, that input belongs in fuzz/corpus/<target>/.
set -eu
cd "$(dirname "$0")/.."
root="$(pwd)"
out="$root/build/fuzz"

mode=fuzz
seconds=60
case "${1:-}" in
  --replay) mode=replay ;;
  "") ;;
  *[!0-9]*) echo "usage: $0 [SECONDS | --replay]" >&2; exit 2 ;;
  *) seconds="$1" ;;
esac

scripts/deps.sh clang-14 libclang-rt-14-dev

# -O1 without NDEBUG: the library asserts stay on.
CC=clang-14 CXX=clang++-14 cmake -S . -B "$out" -DREELKITE_FUZZ=ON -DBUILD_TESTING=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g"
cmake --build "$out" -j"$(nproc)"

if [ "$mode" = replay ]; then
  exec ctest --test-dir "$out/fuzz-targets" --output-on-failure -j"$(nproc)"
fi

# The longest input each target is given: a JSON reply needs room, the rest
# are links, names, addresses and command lines.
maxLen() {
  case "$1" in
    json_text|records) echo 65536 ;;
    link) echo 16384 ;;
    serve) echo 81920 ;;  # room for a name that once overflowed a header
    *) echo 4096 ;;
  esac
}

targets="address goaway json_text link name options query records request serve"
rm -rf "$out/work" "$out/crashes" "$out/logs"
mkdir -p "$out/logs"

run() {
  name="$1"
  work="$out/work/$name"
  crashes="$out/crashes/$name"
  mkdir -p "$work" "$crashes"
  cp fuzz/corpus/"$name"/* "$work"/
  set -- -max_total_time="$seconds" -max_len="$(maxLen "$name")" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$crashes/"
  if [ -f fuzz/"$name".dict ]; then set -- "$@" -dict=fuzz/"$name".dict; fi
  # The leak check libFuzzer makes after an input scans the stacks of the
  # threads it finds; the fake video server starts and ends a thread per
  # connection, and one caught starting or ending makes its TLS stream look
  # lost. Leaks on these paths are left to the ASan build of the test suite,
  # checked as each test process ends.
  if [ "$name" = serve ]; then set -- "$@" -detect_leaks=0; fi
  if "$out/fuzz-targets/fuzz_$name" "$@" "$work" \
    >"$out/logs/$name.log" 2>&1; then
    echo 0 >"$out/logs/$name.rc"
  else
    echo 1 >"$out/logs/$name.rc"
  fi
}

# As many targets at once as there are processors.
jobs="$(nproc)"
running=0
for name in $targets; do
  run "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait
    running=0
  fi
done
wait

failed=0
for name in $targets; do
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/logs/$name.log")"
  if [ "$(cat "$out/logs/$name.rc")" = 0 ]; then
    echo "fuzz_$name: ${runs:-?} runs in ${seconds}s, no crash"
  else
    failed=1
    echo "fuzz_$name: FAILED (log: $out/logs/$name.log)" >&2
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*check failed|.*runtime error)' "$out/logs/$name.log" | head -5 >&2 || true
    for input in "$out/crashes/$name"/*; do
      [ -e "$input" ] && echo "  crashing input: $input" >&2
    done
  fi
done
exit "$failed"
