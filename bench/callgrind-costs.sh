#!/usr/bin/env bash
# Instructions per call of Socket::Write, Socket::Read and Socket::WriteTo against send,
# recv and sendto, counted by callgrind (user-space instructions; the kernel is not seen).
# Usage: callgrind-costs.sh PATH/TO/jnsocket_call_cost
set -euo pipefail
program=$1
if ! command -v valgrind >/dev/null; then
  echo "valgrind not installed: no instruction counts"
  exit 0
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
calls=$(valgrind --tool=callgrind --callgrind-out-file="$out/cg.out" "$program" 2>"$out/log" | awk '{print $1}')
declare -A total
for f in "$out"/cg.out.*; do
  name=$(sed -n 's/^desc: Trigger: Client Request: //p' "$f")
  [ -n "$name" ] || continue
  total[$name]=$(awk '/^(summary|totals):/ {print $2; exit}' "$f")
done
echo
echo "Instructions per call under callgrind ($calls calls each; the loop itself included on both sides)"
printf '%-18s %10s %10s %10s\n' "library call" "library" "raw" "added"
for pair in "Socket::Write:send" "Socket::Read:recv" "Socket::WriteTo:sendto"; do
  lib=${pair%:*}
  raw=${pair##*:}
  awk -v name="$lib" -v l="${total[$lib]}" -v r="${total[$raw]}" -v n="$calls" \
    'BEGIN { printf "%-18s %10.1f %10.1f %10.1f\n", name, l / n, r / n, (l - r) / n }'
done
