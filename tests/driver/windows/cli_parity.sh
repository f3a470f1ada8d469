#!/usr/bin/env bash
# Runs quorvane-cli on Linux and quorvane-cli.exe under wine with the same
# commands against the simulated module, and checks that both print the same
# texts and exit with the same codes. Both load the simulated module from
# their folder (--simulate: quorvane-sim.dll on Windows, libquorvane-sim.so
# on Linux). Both read the bench named
# by QUORVANE_SIM_BENCH. Windows lines end in CR LF; they are compared
# without the CR, and the count of a repeated error and a passed run's time
# and rate (which depend on the machine's speed) are left out, as is each
# system's own wording of a missing file. Files and
# benches in folders named in Cyrillic, Chinese and accented Latin are named
# as they are, and a copy of quorvane-cli.exe and quorvane-sim.dll in such a
# folder runs too.
#
#   cli_parity.sh LINUX_BIN WINDOWS_BIN WINE_RUNNER BENCHES
set -uo pipefail

if [ $# -ne 4 ]; then
  echo "usage: $0 LINUX_BIN WINDOWS_BIN WINE_RUNNER BENCHES" >&2
  exit 2
fi
linux_bin=$1 windows_bin=$2 wine_run=$3 benches=$4
limit=120  # seconds for one run of either program
for f in "$linux_bin/quorvane-cli" "$linux_bin/quorvane-mkrbf" "$windows_bin/quorvane-cli.exe" \
         "$windows_bin/quorvane-sim.dll" "$wine_run"; do
  [ -e "$f" ] || { echo "cli-parity: $f is missing" >&2; exit 2; }
done

# Both programs get their arguments as UTF-8 (wine converts them to UTF-16
# from the locale's character set).
export LC_ALL=C.UTF-8

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-cli-parity.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp "$benches"/*.json "$work"/
cd "$work"
# 8192 bytes: the 65536 configuration bits of the benches' modules.
"$linux_bin/quorvane-mkrbf" --bytes 8192 -o design.rbf >/dev/null
: > empty.rbf
# A folder no single ANSI code page can spell, with a design and a bench, and
# a folder of the same kind holding a copy of the Windows program and its
# simulated module.
scripts="файлы/设计"
mkdir -p "$scripts" "программа 程序"
cp design.rbf "$scripts/démo.rbf"
cp two.json "$scripts/стенд.json"
cp "$windows_bin/quorvane-cli.exe" "$windows_bin/quorvane-sim.dll" "программа 程序"/
moved_windows_bin="$work/программа 程序"

# name | bench | arguments separated by ';' | the Windows program's folder
# when it is not the build's
cases=(
  "list one module|one.json|list"
  "list several modules|several.json|list"
  "list quietly|two.json|list;-q"
  "list without modules|none.json|list"
  "list with a failing count|count_fails.json|list"
  "program the single module|one.json|program;design.rbf"
  "program a chosen module|two.json|program;-d;Bench Module A;design.rbf"
  "program where nSTATUS falls|two.json|program;--device;Bench Module B;design.rbf"
  "program quietly|one.json|-q;program;design.rbf"
  "program with several modules and no choice|two.json|program;design.rbf"
  "program a module that is not attached|two.json|program;-d;Bench Module C;design.rbf"
  "program a module that refuses writes|write_fails.json|program;design.rbf"
  "program a missing file|one.json|program;missing.rbf"
  "program an empty file|one.json|program;empty.rbf"
  "reset an unconfigured design|one.json|reset"
  "unknown command|one.json|erase"
  "program a file in a folder of any script|one.json|program;$scripts/démo.rbf"
  "info of a file in a folder of any script|one.json|info;$scripts/démo.rbf"
  "program a missing file in a folder of any script|one.json|program;$scripts/нет.rbf"
  "list with a bench in a folder of any script|$scripts/стенд.json|list"
  "program from a folder of any script|one.json|program;$scripts/démo.rbf|$moved_windows_bin"
  "list from a folder of any script|several.json|list|$moved_windows_bin"
)

passed=0 failed=0
for entry in "${cases[@]}"; do
  IFS='|' read -r name bench argtext program_folder <<<"$entry"
  IFS=';' read -r -a args <<<"$argtext"

  QUORVANE_SIM_BENCH=$bench timeout "$limit" "$linux_bin/quorvane-cli" --simulate "${args[@]}" \
    >linux.out 2>linux.err </dev/null
  linux_code=$?
  QUORVANE_SIM_BENCH=$bench timeout "$limit" "$wine_run" "${program_folder:-$windows_bin}/quorvane-cli.exe" --simulate "${args[@]}" \
    >windows.raw.out 2>windows.raw.err </dev/null
  windows_code=$?
  tr -d '\r' <windows.raw.out >windows.out
  tr -d '\r' <windows.raw.err >windows.err
  # How often a refused write is retried depends on how many attempts fit
  # into the run's time-out on this machine, not on the platform.
  for f in linux.err windows.err; do
    sed -i -E 's/repeated [0-9]+ more times?$/repeated N more times/' "$f"
  done
  # Each system says in its own words that a file is not there.
  for f in linux.err windows.err; do
    sed -i -E 's/(No such file or directory|File not found|The system cannot find the file specified)$/<no such file>/' "$f"
  done
  # A passed run's time and rate depend on the machine, not on the platform.
  for f in linux.out windows.out; do
    sed -i -E 's/^(.*Programmed OK) in [0-9.]+ s, [0-9.]+ MB\/s$/\1/' "$f"
  done

  problems=()
  [ "$linux_code" = "$windows_code" ] ||
    problems+=("exit code $linux_code on Linux, $windows_code on Windows")
  cmp -s linux.out windows.out || problems+=("standard output differs")
  cmp -s linux.err windows.err || problems+=("standard error differs")
  if [ ${#problems[@]} -eq 0 ]; then
    passed=$((passed + 1))
    echo "[ same ] $name (exit $linux_code)"
  else
    failed=$((failed + 1))
    echo "[ DIFF ] $name: ${problems[*]}"
    echo "--- Linux (exit $linux_code)"; cat linux.out linux.err
    echo "--- Windows (exit $windows_code)"; cat windows.out windows.err
    diff -u linux.out windows.out
    diff -u linux.err windows.err
  fi
done

echo "cli-parity: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
