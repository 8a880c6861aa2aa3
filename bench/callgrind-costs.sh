#!/usr/bin/env bash
# Instructions per call of the library's data-path calls against the raw calls they stand
# for, counted by callgrind (user-space instructions; the kernel is not seen).
# Usage: callgrind-costs.sh PATH/TO/jnsocket_call_cost
set -euo pipefail
program=$1
if ! command -v valgrind >/dev/null; then
  echo "valgrind not installed: no instruction counts"
  exit 0
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# The program prints one line per pair: library name, raw name (may hold spaces), calls.
valgrind --tool=callgrind --callgrind-out-file="$out/cg.out" "$program" 2>"$out/log" >"$out/pairs"
declare -A total
for f in "$out"/cg.out.*; do
  name=$(sed -n 's/^desc: Trigger: Client Request: //p' "$f")
  [ -n "$name" ] || continue
  total[$name]=$(awk '/^(summary|totals):/ {print $2; exit}' "$f")
done
echo
echo "Instructions per call under callgrind (the loop itself included on both sides)"
printf '%-18s %-14s %6s %10s %10s %10s\n' "library call" "raw" "calls" "library" "raw" "added"
while read -r line; do
  lib=${line%% *}
  rest=${line#* }
  calls=${rest##* }
  raw=${rest% *}
  awk -v name="$lib" -v rawName="$raw" -v l="${total[$lib]}" -v r="${total[$raw]}" -v n="$calls" \
    'BEGIN { printf "%-18s %-14s %6d %10.1f %10.1f %10.1f\n", name, rawName, n, l / n, r / n, (l - r) / n }'
done <"$out/pairs"
