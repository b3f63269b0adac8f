#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang 16 (AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs each on its seed corpus, as many at once as there are cores (MIRN_JOBS).
#
#   scripts/fuzz.sh                 every target for 30 s (what scripts/test.sh runs)
#   scripts/fuzz.sh -t 3600 json    only fuzz/json.cpp, for an hour
#   scripts/fuzz.sh -t 0 url        until stopped with Ctrl-C
#
# Inputs that reach new code are kept in build/fuzz/corpus/NAME (the committed seeds in
# fuzz/corpus/NAME are only read); a crashing input is saved as build/fuzz/artifacts/NAME-*,
# and `build/fuzz/fuzz/fuzz_NAME FILE` replays it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

seconds=30
while getopts "t:" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    *) echo "usage: $0 [-t SECONDS] [NAME...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

"$root/scripts/install-deps.sh"

build="$root/build/fuzz"
# Only the fuzz programs and the libraries they link are built, as a unity build (scripts/test.sh).
# Line tables are all the sanitizers' reports read.
opt="-O2 -gline-tables-only -DNDEBUG"
CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$opt" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$opt" \
  -DMIRN_WERROR=ON -DMIRN_FUZZ=ON -DMIRN_BUILD_TESTS=OFF -DCMAKE_UNITY_BUILD=ON \
  -DCMAKE_UNITY_BUILD_BATCH_SIZE=16 >/dev/null
jobs=${MIRN_JOBS:-$(nproc)}
cmake --build "$build" -j "$jobs" --target mirn_fuzzers

if [ $# -eq 0 ]; then
  set -- $(cd "$root/fuzz/corpus" && ls)
fi

# One target's run; its status is the fuzzer's.
run_one() {
  local name=$1 program="$build/fuzz/fuzz_$1" log="$build/$1.log"
  mkdir -p "$build/corpus/$name"
  local options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
                 -artifact_prefix="$build/artifacts/$name-")
  [ -f "$root/fuzz/$name.dict" ] && options+=(-dict="$root/fuzz/$name.dict")
  echo "fuzz: $name for ${seconds}s (log: $log)"
  if ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
     "$program" "${options[@]}" "$build/corpus/$name" "$root/fuzz/corpus/$name" >"$log" 2>&1; then
    echo "fuzz: $name: $(grep -E '^Done [0-9]+ runs' "$log" || true)"
  else
    tail -n 60 "$log"
    echo "fuzz: $name failed; the input is in $build/artifacts/" >&2
    return 1
  fi
}

for name in "$@"; do
  [ -x "$build/fuzz/fuzz_$name" ] || { echo "fuzz: no target $name (fuzz/$name.cpp)" >&2; exit 2; }
done
# One target per core at a time; an interrupted run stops them all.
trap 'kill $(jobs -p) 2>/dev/null; exit 130' INT TERM
status=0
running=0
mkdir -p "$build/artifacts"
for name in "$@"; do
  if [ $running -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  run_one "$name" &
  running=$((running + 1))
done
for _ in $(seq $running); do wait -n || status=1; done
exit $status
