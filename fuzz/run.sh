#!/usr/bin/env bash
# Runs each fuzz target of a fuzz build for a while.
#
#   fuzz/run.sh BUILD SECONDS grow   the corpus grows in BUILD/corpus/TARGET,
#                                    starting from the committed fuzz/corpus/TARGET
#   fuzz/run.sh BUILD SECONDS ci     on a scratch copy of the committed corpus,
#                                    which stays as it is
#
# A finding (a crash, a sanitizer report, an input that runs longer than the
# time limit, a memory blow-up) is kept in BUILD/findings/TARGET/ and shown as
# hex; the script then fails, after the other targets have had their turn.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:?build folder}
seconds=${2:?seconds per target}
mode=${3:?grow or ci}
targets=(fuzz_bench fuzz_runs fuzz_usb_receive fuzz_options)

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

options_for() {
  case "$1" in
    fuzz_bench) echo "-max_len=16384 -dict=fuzz/bench.dict" ;;
    fuzz_runs) echo "-max_len=8192 -use_value_profile=1" ;;
    fuzz_usb_receive) echo "-max_len=4096" ;;
    # What parsing prints (help, refusals) would flood the log: closed.
    fuzz_options) echo "-max_len=1024 -dict=fuzz/options.dict -close_fd_mask=3" ;;
  esac
}

scratch=""
trap '[ -n "$scratch" ] && rm -rf "$scratch"' EXIT
failed=()
for target in "${targets[@]}"; do
  binary="$build/bin/$target"
  [ -x "$binary" ] || { echo "fuzz: $binary is not built" >&2; exit 2; }
  findings="$build/findings/$target"
  mkdir -p "$findings"
  if [ "$mode" = ci ]; then
    scratch=$(mktemp -d)
    cp -R "fuzz/corpus/$target/." "$scratch/"
    corpora=("$scratch")
  else
    mkdir -p "$build/corpus/$target"
    corpora=("$build/corpus/$target" "fuzz/corpus/$target")
  fi
  echo "== $target: $seconds s, corpus ${corpora[*]}"
  # shellcheck disable=SC2046
  if "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$findings/" $(options_for "$target") \
       "${corpora[@]}"; then
    echo "== $target: nothing found; corpus now $(ls "${corpora[0]}" | wc -l) inputs"
  else
    failed+=("$target")
    echo "== $target: FOUND something; inputs kept in $findings:" >&2
    for f in "$findings"/*; do
      [ -f "$f" ] || continue
      echo "-- $f" >&2
      od -A x -t x1 -v "$f" | head -40 >&2
    done
  fi
  if [ -n "$scratch" ]; then rm -rf "$scratch"; scratch=""; fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: nothing found"
