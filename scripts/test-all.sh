#!/usr/bin/env bash
# Every test of `make test`, in lanes that share the machine:
#   tests lane:   build the sanitizer tree, run the whole suite in it (ASan + UBSan), then build
#                 the fuzz tree and run each fuzz target over its corpus;
#   windows lane: the Windows cross-build;
#   tidy lane:    clang-tidy, once the sanitizer tree is built (its record of each file's
#                 headers comes from that build).
# The windows and tidy lanes run at the lowest CPU priority, so they take only what the tests
# lane leaves idle (links, tests waiting on timers) and what each other leaves (configure
# scripts run on one core): a test never competes with them. Last, the Wine tests drive the
# Windows engine. Each step prints its time.
#   scripts/test-all.sh <san-dir> <fuzz-dir> <jobs>
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
san=${1:?usage: $0 <san-dir> <fuzz-dir> <jobs>}
fuzz=${2:?}
jobs=${3:?}
make_cmd=${MAKE:-make}
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

step() {
  local name=$1 start=$SECONDS
  shift
  echo "== $name"
  if "$@"; then
    echo "== $name: $((SECONDS - start)) s"
  else
    echo "== $name: failed after $((SECONDS - start)) s" >&2
    return 1
  fi
}

built="$san/.test-all-built"
rm -f "$built"

# Each background lane gets a process group of its own, so that a failure ends all of it.
set -m
(
  renice -n 19 -p $BASHPID >/dev/null
  step "windows (cross-build)" "$make_cmd" --no-print-directory windows
) >"$san/test-windows.log" 2>&1 &
windows=$!
(
  renice -n 19 -p $BASHPID >/dev/null
  while [ ! -f "$built" ]; do sleep 2; done
  house=0
  step "house" python3 "$root/scripts/check-house.py" || house=1
  step "tidy" python3 "$root/scripts/tidy.py" -j "$jobs" "$san" "$fuzz" && [ $house -eq 0 ]
) >"$san/test-tidy.log" 2>&1 &
tidy=$!
set +m
start=$SECONDS

tests_lane() {
  step "build $san" cmake --build "$san" -j "$jobs" || return 1
  touch "$built"
  step "tests in $san" bash -c "cd '$san' && ctest --output-on-failure -j $jobs -LE wine" || return 1
  step "build $fuzz" cmake --build "$fuzz" -j "$jobs" || return 1
  step "fuzz targets over their corpora" \
    bash -c "cd '$fuzz' && ctest --output-on-failure -j $jobs -L fuzz" || return 1
}

if ! tests_lane; then
  kill -- -$windows -$tidy 2>/dev/null
  wait $windows $tidy 2>/dev/null
  exit 1
fi
failed=0
for lane in tidy windows; do
  pid=${!lane}
  echo "== waiting for the $lane lane (log: $san/test-$lane.log)"
  if wait "$pid"; then
    grep '^== \|^   [0-9]* s$' "$san/test-$lane.log"
  else
    cat "$san/test-$lane.log"
    echo "the $lane lane failed (log: $san/test-$lane.log)" >&2
    failed=1
  fi
done
[ $failed -eq 0 ] || exit 1
step "Wine tests in $san" bash -c "cd '$san' && ctest --output-on-failure -j $jobs -L wine" || exit 1
echo "make test: $((SECONDS - start)) s after configuring"
