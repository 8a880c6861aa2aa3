#!/usr/bin/env bash
# Runs every test program of a build under valgrind memcheck, each program once as a whole
# (the programs CTest runs a test at a time), and any other test command built there as it
# stands. Fails if any of them reports a memory error or a leak, or fails its tests.
# Usage: tests/reliability/valgrind-suite.sh BUILD_DIR [JOBS]
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR [JOBS]}" && pwd)
jobs=${2:-$(nproc)}
logs="$build/valgrind"
mkdir -p "$logs"
# The soak's full 10000 cycles take too long under valgrind; the short run covers the same paths.
export JNSOCKET_SOAK_CYCLES=${JNSOCKET_SOAK_CYCLES:-2000}
# Under signal storms each restarted send checks its whole buffer again: the storm tests move
# at most this many MiB here (tests/support/SignalStorm.h).
export JNSOCKET_STORM_MIB=${JNSOCKET_STORM_MIB:-16}
# Seconds each program may run under valgrind before it is stopped and counted as failed (then
# killed 30 s later if it is still there): several times the slowest program's time on two cores.
limit=${JNSOCKET_VALGRIND_LIMIT:-300}

# One line per command to run: the program, then its arguments, as CTest quotes them.
declare -A seen=()
commands=()
while IFS= read -r line; do
  eval "words=($line)"
  [ ${#words[@]} -gt 0 ] || continue  # a test whose program was not built
  program=${words[0]}
  case "$program" in "$build"/*) ;; *) continue ;; esac
  [ "$(head -c 4 "$program" 2>/dev/null | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  if [[ " ${words[*]:1} " == *" --gtest_filter="* ]]; then
    key=$program
    entry=$(printf '%q' "$program")
  else
    key=$line
    entry=$(printf '%q ' "${words[@]}")
  fi
  [ -n "${seen[$key]:-}" ] && continue
  seen[$key]=1
  commands+=("$entry")
done < <(ctest --test-dir "$build" -N -V | sed -n 's/^[0-9]*: Test command: //p')
[ ${#commands[@]} -gt 0 ] || { echo "no test programs found in $build" >&2; exit 1; }

run_one() {
  local entry=$1 logs=$2 limit=$3
  local name
  name=$(basename "${entry%% *}")-$(printf '%s' "$entry" | cksum | cut -d' ' -f1)
  local log="$logs/$name.log"
  local start=$SECONDS result=0
  # nouserintercepts: a test program that defines its own operator new and delete keeps them
  # both, instead of having only its new replaced by valgrind's.
  eval "timeout --kill-after=30 $limit valgrind --quiet --error-exitcode=1 --leak-check=full \
        --soname-synonyms=somalloc=nouserintercepts --log-file=$log.%p.memcheck $entry" >"$log" 2>&1 || result=$?
  if [ $result = 0 ]; then
    echo "valgrind clean: $name ($((SECONDS - start)) s)"
    return 0
  fi
  if [ $result = 124 ] || [ $result = 137 ]; then
    echo "valgrind TIMED OUT: $name, stopped at its limit of $limit s"
  else
    echo "valgrind FAILED: $name ($((SECONDS - start)) s)"
  fi
  tail -n 30 "$log" "$log".*.memcheck
  return 1
}
export -f run_one

status=0
printf '%s\0' "${commands[@]}" | xargs -0 -I{} -P "$jobs" bash -c 'run_one "$1" "$2" "$3"' _ {} "$logs" "$limit" ||
  status=1
echo "valgrind: ${#commands[@]} programs, $([ $status = 0 ] && echo all clean || echo FAILURES)"
exit $status
