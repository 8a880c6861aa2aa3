#!/usr/bin/env bash
# Checks that the tracked C++ sources and headers follow .clang-format (clang-format 14).
# The extensionless public headers are handed to clang-format as C++ headers (.hpp), so its
# Objective-C guess for files without an extension never applies.
# Usage: cmake/check-format.sh [--fix]   (--fix rewrites the files instead of checking them)
set -euo pipefail
cd "$(dirname "$0")/.."
format=$(command -v clang-format-14 || command -v clang-format) || {
  echo "check-format: clang-format is not installed" >&2
  exit 1
}
fix=false
[ "${1:-}" = "--fix" ] && fix=true

mapfile -t sources < <(git ls-files -- '*.cpp' '*.h' '*.hpp')
mapfile -t headers < <(git ls-files -- 'jnSocket/*' 'jnUtils/*' | grep -v -E '/src/|\.[A-Za-z0-9]+$')

bad=0
for f in "${sources[@]}" "${headers[@]}"; do
  case "$f" in
    *.*) name=$f ;;
    *) name=$f.hpp ;;
  esac
  if $fix; then
    formatted=$("$format" --assume-filename="$name" <"$f"; echo x)
    printf '%s' "${formatted%x}" >"$f"
  elif ! "$format" --assume-filename="$name" <"$f" | cmp -s - "$f"; then
    echo "check-format: $f does not follow .clang-format" >&2
    bad=$((bad + 1))
  fi
done
if [ "$bad" -ne 0 ]; then
  echo "check-format: $bad file(s) need formatting: run cmake/check-format.sh --fix" >&2
  exit 1
fi
echo "check-format: ${#sources[@]} sources and ${#headers[@]} headers follow .clang-format"
