#!/usr/bin/env bash
# The format check passes on files that follow .clang-format and fails,
# naming the file, on one that does not.
#   check_format_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cp "$source_dir/.clang-format" "$work/"
mkdir "$work/src"
cat >"$work/src/tidy.cpp" <<'CPP'
int Add(int a, int b) {
    return a + b;
}
CPP
check=$source_dir/scripts/check-format.sh

if ! "$check" "$work/src" >"$work/out" 2>&1; then
  echo "FAIL: the check refused a formatted file:"; cat "$work/out"; exit 1
fi

cat >"$work/src/untidy.cpp" <<'CPP'
int  Add( int a,int b ){return a+b;}
CPP
status=0
"$check" "$work/src" >"$work/out" 2>&1 || status=$?
if [ "$status" -ne 1 ]; then
  echo "FAIL: the check exited $status on an unformatted file, not 1:"; cat "$work/out"; exit 1
fi
if ! grep -q "untidy.cpp" "$work/out" || grep -q "tidy.cpp$" <(grep -v untidy "$work/out"); then
  echo "FAIL: the check did not name exactly the unformatted file:"; cat "$work/out"; exit 1
fi

"$check" --fix "$work/src/untidy.cpp"
if ! "$check" "$work/src" >"$work/out" 2>&1; then
  echo "FAIL: the file --fix formatted is still refused:"; cat "$work/out"; exit 1
fi
echo "check_format_test: passed"
