#!/usr/bin/env bash
# Proves jnSocket usable from outside, each WAY a project can take it in:
#   install       installs the built tree into a temporary prefix and checks SONAMEs, exported
#                 symbols, that the libraries and jncat find each other from where they lie, and
#                 this folder's consumer project built and run through find_package and pkg-config
#   subdirectory  the consumer project with this source tree through add_subdirectory; installing
#                 it installs nothing of jnSocket, unless it sets JNSOCKET_INSTALL
#   fetch         the consumer project with this repository's last commit through FetchContent,
#                 which installs nothing of jnSocket either
# The consumer is built with the compiler and flags of BUILD_DIR (a sanitizer build needs them).
#
# Usage: tests/consumer/check.sh [BUILD_DIR [WAY...]]   (default build/default, which must be
# configured, and every way; fetch exits with 77, skipped, where the source is no git work tree)
set -euo pipefail
cd "$(dirname "$0")/../.."
source=$(pwd -P)
build=${1:-build/default}
shift || true
ways=("$@")
[ ${#ways[@]} -gt 0 ] || ways=(install subdirectory fetch)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() {
  echo "consumer check: FAILED: $*" >&2
  exit 1
}
step() { echo "consumer check: $*"; }

[ -f "$build/CMakeCache.txt" ] || fail "$build is not a configured build folder"
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
toolchain=(-DCMAKE_CXX_COMPILER="$(cached CMAKE_CXX_COMPILER)")
for variable in CMAKE_CXX_FLAGS CMAKE_EXE_LINKER_FLAGS CMAKE_SHARED_LINKER_FLAGS; do
  toolchain+=("-D$variable=$(cached "$variable")")
done

# Configures this folder's consumer project into $work/NAME with the given settings, builds it
# and runs it without LD_LIBRARY_PATH; HOW names the way in the messages.
consumer() {
  local name=$1 how=$2
  shift 2
  local log=$work/$name.log
  cmake -S tests/consumer -B "$work/$name" "${generator[@]}" "${toolchain[@]}" "$@" >"$log" 2>&1 ||
    { cat "$log"; fail "configuring the consumer $how"; }
  cmake --build "$work/$name" >>"$log" 2>&1 || { cat "$log"; fail "building the consumer $how"; }
  env -u LD_LIBRARY_PATH "$work/$name/consumer" || fail "running the consumer built $how"
  step "the consumer builds and runs $how"
}

# Installs the consumer built in $work/NAME into a prefix of its own and checks what jnSocket put
# there: WANTED is "nothing" (the project itself installs nothing), or "jnSocket" (its libraries
# and headers).
expect_installed() {
  local name=$1 wanted=$2
  local into=$work/$name-installed
  cmake --install "$work/$name" --prefix "$into" >>"$work/$name.log" 2>&1 ||
    { cat "$work/$name.log"; fail "installing the consumer built as $name"; }
  local files=""
  # A project that installs nothing does not even make the prefix.
  [ ! -d "$into" ] || files=$(cd "$work" && find "$name-installed" -type f -o -type l | sort)
  if [ "$wanted" = nothing ]; then
    [ -z "$files" ] || fail "jnSocket as a subproject installed, unasked:$(printf '\n%s' "$files")"
    step "installing the consumer built as $name installs nothing of jnSocket"
  else
    [ -f "$into/include/jnSocket/Socket" ] && [ -n "$(find "$into" -name 'libjnSocket.so*' -print -quit)" ] ||
      fail "jnSocket as a subproject with JNSOCKET_INSTALL=ON did not install:$(printf '\n%s' "$files")"
    step "with JNSOCKET_INSTALL=ON, installing the consumer built as $name installs jnSocket"
  fi
}

# libjnSocket.so finds libjnUtils.so in its own folder, wherever the pair is put.
expect_utils_beside() {
  local folder=$1
  local found
  found=$(env -u LD_LIBRARY_PATH ldd "$folder/libjnSocket.so" | awk '$1 == "libjnUtils.so.1" { print $3 }')
  [ -n "$found" ] && [ "$(realpath "$found")" = "$(realpath "$folder/libjnUtils.so.1")" ] ||
    fail "libjnSocket.so in $folder resolves libjnUtils.so.1 to '$found'"
}

check_install() {
  cmake --build "$build"
  cmake --install "$build" --prefix "$prefix" >/dev/null

  lib=$(dirname "$(find "$prefix" -name libjnSocket.so -print -quit)")
  [ -d "$lib" ] || fail "libjnSocket.so was not installed"
  [ -f "$prefix/include/jnSocket/Socket" ] && [ -f "$prefix/include/jnUtils/OrvoAssert" ] ||
    fail "the headers are not under include/jnSocket and include/jnUtils"

  for name in jnSocket jnUtils; do
    soname=$(readelf -d "$lib/lib$name.so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
    [ "$soname" = "lib$name.so.1" ] || fail "lib$name.so has SONAME '$soname', not lib$name.so.1"
    [ -e "$lib/lib$name.so.1" ] || fail "lib$name.so.1 is missing"
    # Only the public API leaves the libraries: everything exported belongs to namespace orvo.
    stray=$(nm -D --defined-only "$lib/lib$name.so" | c++filt | awk '{ $1 = ""; $2 = ""; print }' |
      grep -v -E '^ +((typeinfo|typeinfo name|vtable) for )?orvo::' || true)
    [ -z "$stray" ] || fail "lib$name.so exports symbols outside the public API:$(printf '\n%s' "$stray")"
  done
  step "SONAMEs and exported symbols are as they should be"

  expect_utils_beside "$lib"
  mkdir "$work/moved"
  cp -P "$lib"/libjnSocket.so* "$lib"/libjnUtils.so* "$work/moved/"
  expect_utils_beside "$work/moved"
  step "libjnSocket.so finds libjnUtils.so beside it, installed and moved"

  if [ -x "$prefix/bin/jncat" ]; then
    found=$(env -u LD_LIBRARY_PATH ldd "$prefix/bin/jncat" | awk '$1 == "libjnSocket.so.1" { print $3 }')
    [ -n "$found" ] && [ "$(realpath "$found")" = "$(realpath "$lib/libjnSocket.so.1")" ] ||
      fail "the installed jncat resolves libjnSocket.so.1 to '$found'"
    env -u LD_LIBRARY_PATH "$prefix/bin/jncat" --help >/dev/null || fail "the installed jncat does not run"
    step "the installed jncat runs on the installed libraries"
  fi

  consumer with-cmake "through find_package(jnSocket)" -DCMAKE_PREFIX_PATH="$prefix"
  PKG_CONFIG_PATH="$lib/pkgconfig" consumer with-pkg-config "through pkg-config (jnSocket.pc)" \
    -DCONSUMER_WITH=pkg-config
}

check_subdirectory() {
  consumer subdirectory "through add_subdirectory" -DCONSUMER_WITH=subdirectory -DCONSUMER_SOURCE="$source"
  expect_installed subdirectory nothing
  consumer subdirectory-installing "through add_subdirectory with JNSOCKET_INSTALL=ON" \
    -DCONSUMER_WITH=subdirectory -DCONSUMER_SOURCE="$source" -DJNSOCKET_INSTALL=ON
  expect_installed subdirectory-installing jnSocket
}

# FetchContent clones the repository, so it sees what is committed: the last commit, not the work tree.
check_fetch() {
  local commit
  if [ "$(git -C "$source" rev-parse --show-toplevel 2>/dev/null)" != "$source" ] ||
    ! commit=$(git -C "$source" rev-parse --verify --quiet HEAD); then
    step "skipped fetch: $source is not a git work tree with a commit"
    skipped=$((skipped + 1))
    return
  fi
  git -C "$source" diff --quiet HEAD -- || step "fetch takes the last commit, $commit; the uncommitted changes are not in it"
  consumer fetch "through FetchContent at $commit" -DCONSUMER_WITH=fetch -DCONSUMER_SOURCE="file://$source" \
    -DCONSUMER_GIT_TAG="$commit"
  expect_installed fetch nothing
}

skipped=0
for way in "${ways[@]}"; do
  case "$way" in
    install | subdirectory | fetch) ;;
    *) fail "unknown way '$way': use install, subdirectory or fetch" ;;
  esac
  "check_$way"
done
[ "$skipped" -lt ${#ways[@]} ] || exit 77
step "passed"
