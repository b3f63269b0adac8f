#!/usr/bin/env bash
# Installs what the build and the tests need, checks the formatting, and builds and runs the tests:
# every one under AddressSanitizer + UndefinedBehaviorSanitizer, under a private X server and a
# private session bus, which it starts and stops itself; under ThreadSanitizer the tests that need
# no display (everything without the ctest label "display"); in the plain build, which also builds
# the program and the benchmarks as users build them, the tests a sanitizer would hide (label
# "unsanitized"). Each fuzz target also runs briefly (MIRN_FUZZ_SECONDS, default 10 s each;
# scripts/fuzz.sh). Any failure fails the run, after all ran. The wall-clock and CPU time of each
# step are printed at the end. On 2 cores it takes about 45 minutes (README).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"

jobs=${MIRN_JOBS:-$(nproc)}  # MIRN_JOBS: fewer on a shared machine
# Most tests spend much of their time waiting for a child, a server or a frame: two tests more than
# there are cores keep the cores busy (the tests wait for conditions, not for fixed times).
test_jobs=${MIRN_TEST_JOBS:-$((jobs + 2))}
plain="$root/build/test"
asan="$root/build/test-asan"
tsan="$root/build/test-tsan"

scratch=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

status=0
failed=()  # repeated at the very end, where a CI log's tail shows it
timings=()
# CPU seconds (user + system) of every command this shell has run and waited for. `times` runs
# here, not in a subshell, whose own children would be none.
cpu_seconds() {
  times >"$scratch/times"
  cpu=$(awk 'NR == 2 { split($0, t, /[ ms]+/); print t[1] * 60 + t[2] + t[3] * 60 + t[4] }' \
    "$scratch/times")
}
# Runs a step and notes its wall-clock and CPU time; its status is the step's.
step() {
  local name=$1 start=$SECONDS before rc=0 cpu
  shift
  cpu_seconds
  before=$cpu
  "$@" || rc=$?
  cpu_seconds
  timings+=("$(awk -v n="$name" -v w=$((SECONDS - start)) -v a="$before" -v b="$cpu" \
    'BEGIN { printf "%-12s %5d s wall %6.0f s CPU", n, w, b - a }')")
  return $rc
}

# Every C and C++ file of the tree as the root .clang-format has it (clang-format -i FILE mends one).
check_format() {
  git -C "$root" ls-files -z -- '*.c' '*.cpp' '*.h' | (cd "$root" && xargs -0 clang-format --dry-run -Werror)
}
step format check_format || { status=1; failed+=("format: see above"); }

# The disk the builds fill: about 1.4 GB for the plain build, 5.3 GB for the ASan one, 1.6 GB for
# the TSan one. What is free is said before the builds, and again when one fails: a full disk is
# the likeliest cause there, and the compiler's message hides it among many.
disk() {
  df -h --output=avail,target "$root" | awk -v what="$1" 'NR == 2 { print what ": " $1 " free on " $2 }'
}
disk "disk before the builds"

# build DIR "TARGET..." OPTION...: configures the build directory with the options, builds the
# targets, and says how much of the disk the build takes.
build() {
  local dir=$1 targets=$2 rc=0
  shift 2
  # shellcheck disable=SC2086  # one word per target
  cmake -S "$root" -B "$dir" -G Ninja -DMIRN_WERROR=ON "$@" &&
    cmake --build "$dir" -j "$jobs" --target $targets || rc=$?
  echo "$(basename "$dir"): $(du -sh "$dir" | cut -f1) on disk"
  [ $rc -eq 0 ] || disk "the build of $(basename "$dir") failed; disk"
  return $rc
}
# Debug information is line tables only: function names, files, lines and inlined frames are all
# that the sanitizers' reports, the crash records and their tests read, and the full information
# costs a quarter of the plain build's compile time. Every build is a unity build (a target's
# sources compiled a few to a file, so their common headers are parsed and their inline code
# generated once) and reuses precompiled headers (cmake/Precompile.cmake): a third less compile
# time for the plain build, a quarter for the sanitizer ones, which had the headers already. The
# price: a source that lacks an include that another source of its batch or the precompiled header
# provides still compiles here (a developer's build, one file at a time without either, still
# catches it), and GCC 12 drops three -O2 warnings in a precompiled header.
# The tests' own code (not the code under test) is compiled without UBSan's null and alignment
# checks in the ASan build and at -Og in the TSan one: 40 % and 17 % less of its compile time,
# which is most of either build (MIRN_TEST_COMPILE_OPTIONS, root CMakeLists.txt). GCC 12 at -Og
# takes many a std::optional for uninitialised; the developer's build still has that warning.
lines="-O2 -g1 -DNDEBUG"
fast=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16
      -DCMAKE_DISABLE_PRECOMPILE_HEADERS=OFF)
# The plain build is what users run: the program with everything it installs (the ASan build's
# install tests install this build, MIRN_TEST_INSTALL_BUILD below), the benchmarks, and the tests
# of what a sanitizer would hide. The others run under the sanitizers only, as 30 minutes on 2
# cores do not hold three builds of every test.
step plain-build build "$plain" "mirn_installable mirn_benchmarks mirn_unsanitized_tests" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIRN_BUILD_BENCHMARKS=ON "${fast[@]}" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$lines" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$lines"
step asan-build build "$asan" all -DCMAKE_BUILD_TYPE=Debug -DMIRN_SANITIZE=ON "${fast[@]}" \
  -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DMIRN_TEST_COMPILE_OPTIONS=-fno-sanitize=null,alignment
# Only the test programs: MIRN_TSAN leaves out the display tests, and mirn_tests builds the rest.
step tsan-build build "$tsan" mirn_tests -DCMAKE_BUILD_TYPE=Debug -DMIRN_TSAN=ON "${fast[@]}" \
  -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  "-DMIRN_TEST_COMPILE_OPTIONS=-Og;-Wno-maybe-uninitialized"

step fuzz "$root/scripts/fuzz.sh" -t "${MIRN_FUZZ_SECONDS:-10}" || { status=1; failed+=("fuzz: see above"); }

# A display number nobody uses.
display=90
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
# -noreset: without it the server resets whenever its last client leaves, refusing connections meanwhile.
# +extension GLX: the surface stack's GLArea needs GL on the X server (Mesa's llvmpipe).
Xvfb ":$display" -screen 0 1920x1080x24 +extension GLX -nolisten tcp -noreset >"$scratch/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done
[ -e "/tmp/.X11-unix/X$display" ] || { cat "$scratch/xvfb.log"; echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$display"

bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1)
DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$bus")
pids+=("$(sed -n 2p <<<"$bus")")
export DBUS_SESSION_BUS_ADDRESS

mkdir -m 0700 "$scratch/runtime"
export XDG_RUNTIME_DIR="$scratch/runtime"
export NO_AT_BRIDGE=1
# The tests talk to their own loopback servers only: no proxy of the machine's may carry them.
unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY
export no_proxy='*' NO_PROXY='*'
# WebKit's web-process sandbox cannot start as root inside a container.
[ "$(id -u)" -ne 0 ] || export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1

# What went wrong in each failed test of one build's last ctest run, a few lines each: the tail of
# a CI log shows it, where the whole output of a failure may be cut.
failure_excerpts() {
  awk -v build="$(basename "$1")" '
    / Testing: / { name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name); n = 0; left = 0; next }
    /: Failure$|Sanitizer|runtime error:|^SUMMARY:|gave up after/ { left = 5 }
    left > 0 { if (n < 16) kept[n++] = substr($0, 1, 300); left-- }
    /^Test Failed\.$/ {
      print "--- " build ": " name
      for (i = 0; i < n; i++) print "  " kept[i]
    }' "$1/Testing/Temporary/LastTest.log" 2>/dev/null || true
}

# Notes what failed in one build's last ctest run.
note_failed() {
  status=1
  failure_excerpts "$1" >>"$scratch/excerpts"
  local log="$1/Testing/Temporary/LastTestsFailed.log"
  if [ -s "$log" ]; then
    while read -r line; do failed+=("$(basename "$1"): ${line#*:}"); done <"$log"
  else
    failed+=("$(basename "$1"): ctest failed")
  fi
}

step plain-tests ctest --test-dir "$plain" -j "$test_jobs" -L unsanitized --output-on-failure \
  || note_failed "$plain"
step asan-tests env ASAN_OPTIONS="detect_leaks=1:abort_on_error=0" MIRN_TEST_INSTALL_BUILD="$plain" \
  LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$root/tests/ubsan.supp" \
  ctest --test-dir "$asan" -j "$test_jobs" --output-on-failure || note_failed "$asan"
# No display for these, so a test that needs one and lacks the label fails here. Without address
# randomisation, as ThreadSanitizer's fixed shadow layout may not fit every kernel's. Mesa's
# llvmpipe renders on the calling thread here (its own threads order themselves with futexes the
# uninstrumented driver hides from TSan); the suppressions name only Mesa's driver.
step tsan-tests env -u DISPLAY -u WAYLAND_DISPLAY LP_NUM_THREADS=0 \
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp" \
  setarch "$(uname -m)" -R ctest --test-dir "$tsan" -j "$test_jobs" -LE display \
  --output-on-failure || note_failed "$tsan"

[ -s "$scratch/excerpts" ] && cat "$scratch/excerpts"
printf '%s\n' "${timings[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED:" >&2
  printf '  %s\n' "${failed[@]}" >&2
fi
exit $status
