#!/usr/bin/env bash
# Installs a built tree into a temporary prefix and proves the result usable from outside:
# SONAMEs, exported symbols, that the libraries and jncat find each other from where they lie,
# and this folder's consumer project built and run once through find_package and once through
# pkg-config.
#
# Usage: tests/consumer/check.sh [BUILD_DIR]   (default build/default, which must be configured)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/default}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() {
  echo "consumer check: FAILED: $*" >&2
  exit 1
}
step() { echo "consumer check: $*"; }

[ -f "$build/CMakeCache.txt" ] || fail "$build is not a configured build folder"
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

# libjnSocket.so finds libjnUtils.so in its own folder, wherever the pair is put.
expect_utils_beside() {
  local folder=$1
  local found
  found=$(env -u LD_LIBRARY_PATH ldd "$folder/libjnSocket.so" | awk '$1 == "libjnUtils.so.1" { print $3 }')
  [ -n "$found" ] && [ "$(realpath "$found")" = "$(realpath "$folder/libjnUtils.so.1")" ] ||
    fail "libjnSocket.so in $folder resolves libjnUtils.so.1 to '$found'"
}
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

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S tests/consumer -B "$work/with-cmake" "${generator[@]}" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null ||
  fail "configuring the consumer with find_package"
cmake --build "$work/with-cmake" >/dev/null || fail "building the consumer with find_package"
env -u LD_LIBRARY_PATH "$work/with-cmake/consumer" || fail "running the consumer built with find_package"
step "the consumer builds and runs through find_package(jnSocket)"

PKG_CONFIG_PATH="$lib/pkgconfig" cmake -S tests/consumer -B "$work/with-pkg-config" "${generator[@]}" \
  -DCONSUMER_USE_PKG_CONFIG=ON >/dev/null || fail "configuring the consumer with pkg-config"
cmake --build "$work/with-pkg-config" >/dev/null || fail "building the consumer with pkg-config"
env -u LD_LIBRARY_PATH "$work/with-pkg-config/consumer" || fail "running the consumer built with pkg-config"
step "the consumer builds and runs through pkg-config (jnSocket.pc)"
step "passed"
