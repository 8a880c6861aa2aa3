#!/usr/bin/env bash
# Lets each fuzz target search for a while, starting from its seed corpus, and fails on the
# first finding (libFuzzer exits non-zero and leaves the input as <build>/findings/<target>-*).
# New inputs it finds go to a scratch corpus in the build directory, not to fuzz/corpus.
# Usage: fuzz/run-fuzzers.sh BUILD_DIR [SECONDS_PER_TARGET]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: $0 BUILD_DIR [SECONDS]}" && pwd)
seconds=${2:-60}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$build/findings"

for seeds in "$here"/corpus/*/; do
  target=$(basename "$seeds")
  scratch="$build/corpus/$target"
  mkdir -p "$scratch"
  log="$build/findings/$target.log"
  if ! "$build/bin/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/findings/$target-" "$scratch" "$seeds" >"$log" 2>&1; then
    echo "fuzz FINDING: $target (input and log in $build/findings)"
    tail -n 40 "$log"
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  corpus=$(grep -o 'corp: [0-9]*/[0-9]*[a-zA-Z]*' "$log" | tail -n 1 | cut -d' ' -f2)
  echo "fuzz clean: $target, $runs executions in ${seconds} s, corpus $corpus (inputs/bytes), seeds $(ls "$seeds" | wc -l)"
done
