#!/usr/bin/env bash
# Checks that the C++ sources follow .clang-format, with the clang-format of
# Debian 12 (version 14: another version formats some constructs otherwise).
#
#   scripts/check-format.sh             every *.cpp and *.h that git tracks
#   scripts/check-format.sh DIR|FILE... those files, or those under DIR
#   scripts/check-format.sh --fix ...   formats them in place instead
#
# Exits 1 naming each file that differs, 2 when clang-format 14 is missing.
set -euo pipefail

fix=no
if [ "${1:-}" = --fix ]; then
  fix=yes
  shift
fi

tool=
for candidate in clang-format-14 clang-format; do
  if command -v "$candidate" >/dev/null 2>&1 &&
     "$candidate" --version | grep -q 'version 14\.'; then
    tool=$candidate
    break
  fi
done
if [ -z "$tool" ]; then
  echo "check-format: clang-format 14 is not installed (scripts/install-deps.sh format)" >&2
  exit 2
fi

files=()
if [ $# -eq 0 ]; then
  cd "$(dirname "$0")/.."
  while IFS= read -r -d '' f; do files+=("$f"); done < <(git ls-files -z -- '*.cpp' '*.h')
else
  for arg in "$@"; do
    if [ -d "$arg" ]; then
      while IFS= read -r -d '' f; do files+=("$f"); done \
        < <(find "$arg" -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)
    else
      files+=("$arg")
    fi
  done
fi

if [ "$fix" = yes ]; then
  [ ${#files[@]} -eq 0 ] || "$tool" -i --style=file "${files[@]}"
  exit 0
fi

differ=()
for f in "${files[@]}"; do
  "$tool" --dry-run -Werror --style=file "$f" >/dev/null 2>&1 || differ+=("$f")
done
if [ ${#differ[@]} -gt 0 ]; then
  echo "check-format: ${#differ[@]} of ${#files[@]} files do not follow .clang-format:" >&2
  printf '  %s\n' "${differ[@]}" >&2
  echo "check-format: scripts/check-format.sh --fix FILE... formats them" >&2
  exit 1
fi
echo "check-format: all ${#files[@]} files follow .clang-format"
