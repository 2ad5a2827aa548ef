#!/usr/bin/env bash
# Runs fuzz targets: each first runs its whole corpus (fuzz/corpus/<target>, kept in the
# repository), then mutates for the given seconds. New inputs go to a work folder in the build
# tree, never into the repository; a crash stops the run with its input in <build>/fuzz-crashes.
#   fuzz/run.sh <fuzz build dir> <seconds> [target ...]          (no target: every target)
#   fuzz/run.sh --test <fuzz build dir> <runs> [target ...]
# --test: a fixed seed, a fixed number of mutations (0: the corpus alone) and a fresh work folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=fuzz
if [ "${1:-}" = --test ]; then
  mode=test
  shift
fi
build=$(cd "$1" && pwd)
amount=$2
shift 2
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for bin in "$build"/fuzz/fuzz_*; do
    name=${bin##*/fuzz_}
    [ "$name" = make_seeds ] || targets+=("$name")
  done
fi
mkdir -p "$build/fuzz-crashes"
for t in "${targets[@]}"; do
  work="$build/fuzz-work/$t"
  options=()
  if [ $mode = test ]; then
    work="$build/fuzz-work-test/$t"
    rm -rf "$work"
    options+=(-seed=1 -runs="$amount")
  else
    options+=(-max_total_time="$amount")
  fi
  mkdir -p "$work"
  if [ $mode = test ]; then
    echo "== fuzz_$t: corpus, then $amount mutations"
  else
    echo "== fuzz_$t: corpus, then ${amount}s of mutation"
  fi
  # 32 KiB reaches the HTTP frame's limits (8 KiB of headers, 16 KiB of body).
  "$build/fuzz/fuzz_$t" "${options[@]}" -max_len=32768 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/fuzz-crashes/$t-" \
    "$work" "$root/fuzz/corpus/$t"
done
