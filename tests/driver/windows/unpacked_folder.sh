#!/usr/bin/env bash
# Runs quorvane-cli.exe under wine from a folder laid out as the Windows zip
# is (quorvane.exe, quorvane-cli.exe, quorvane-sim.dll and benches/), and
# checks which driver library each run uses: --simulate only ever the
# simulated module quorvane-sim.dll beside the program, even with a stand-in
# vendor ftd2xx.dll there too; without --simulate only ftd2xx.dll, never the
# simulated module; a simulated library under the vendor's name is said to be
# simulated; a quorvane-sim.dll that is not the simulated module is refused;
# an ftd2xx.dll of the other width is named as such; and "/?" is the help.
#
#   unpacked_folder.sh WINDOWS_BIN WINE_RUNNER BENCHES
set -uo pipefail

if [ $# -ne 3 ]; then
  echo "usage: $0 WINDOWS_BIN WINE_RUNNER BENCHES" >&2
  exit 2
fi
windows_bin=$1 wine_run=$2 benches=$3
limit=120  # seconds for one run
stand_in=$windows_bin/planted/ftd2xx.dll  # a complete driver with a description of its own
stand_in_description="Planted library from the current folder"
for f in "$windows_bin/quorvane.exe" "$windows_bin/quorvane-cli.exe" "$windows_bin/quorvane-sim.dll" \
         "$windows_bin/quorvane-mkrbf.exe" "$stand_in" "$wine_run"; do
  [ -e "$f" ] || { echo "unpacked-folder: $f is missing" >&2; exit 2; }
done
export LC_ALL=C.UTF-8
unset QUORVANE_SIM_BENCH

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-unpacked.XXXXXX")
trap 'rm -rf "$work"' EXIT
folder=$work/quorvane-windows
mkdir -p "$folder/benches" "$work/current"
cp "$windows_bin/quorvane.exe" "$windows_bin/quorvane-cli.exe" "$windows_bin/quorvane-sim.dll" "$folder"/
cp "$benches"/*.json "$folder/benches"/
# The default simulated module is an EP4CE6: a file of its size programs it.
(cd "$work/current" &&
  timeout "$limit" "$wine_run" "$windows_bin/quorvane-mkrbf.exe" --fpga EP4CE6 -o design.rbf \
    >/dev/null 2>&1 </dev/null)
[ -s "$work/current/design.rbf" ] || { echo "unpacked-folder: quorvane-mkrbf.exe wrote no design" >&2; exit 2; }
windows_folder=$("$wine_run" winepath -w "$folder" 2>/dev/null | tr -d '\r')
[ -n "$windows_folder" ] || { echo "unpacked-folder: winepath named no Windows path" >&2; exit 2; }

# The program's width, for the case of a library of the other one.
case "$(od -An -tx1 -j"$(($(od -An -tu4 -j60 -N4 "$windows_bin/quorvane-cli.exe") + 4))" -N2 \
        "$windows_bin/quorvane-cli.exe" | tr -d ' \n')" in
  4c01) bits=32 other=64 other_machine='\x64\x86' ;;
  *) bits=64 other=32 other_machine='\x4c\x01' ;;
esac

# A copy of `from` at `to` whose PE header names the other width.
other_width_copy() {  # from, to
  cp "$1" "$2"
  local at
  at=$(($(od -An -tu4 -j60 -N4 "$2") + 4))
  printf "$other_machine" | dd of="$2" bs=1 seek="$at" conv=notrunc status=none
}

passed=0 failed=0
# Runs quorvane-cli.exe from the folder, in another current folder, and
# checks its exit code and that its output holds each of the texts given.
check() {  # name, expected exit code, arguments separated by ';', texts it holds...
  local name=$1 expected=$2 argtext=$3
  shift 3
  local args
  IFS=';' read -r -a args <<<"$argtext"
  (cd "$work/current" && timeout "$limit" "$wine_run" "$folder/quorvane-cli.exe" "${args[@]}" \
    >"$work/out" 2>&1 </dev/null)
  local code=$? problems=()
  tr -d '\r' <"$work/out" >"$work/out.txt"
  [ "$code" = "$expected" ] || problems+=("exit code $code, not $expected")
  local text
  for text in "$@"; do
    case "$text" in
      '!'*) ! grep -qF -- "${text#!}" "$work/out.txt" || problems+=("says \"${text#!}\"") ;;
      *) grep -qF -- "$text" "$work/out.txt" || problems+=("does not say \"$text\"") ;;
    esac
  done
  if [ ${#problems[@]} -eq 0 ]; then
    passed=$((passed + 1))
    echo "[  ok  ] $name"
  else
    failed=$((failed + 1))
    echo "[ FAIL ] $name: ${problems[*]}"
    cat "$work/out.txt"
  fi
}

sim_dll="$windows_folder\\quorvane-sim.dll"
vendor_dll="$windows_folder\\ftd2xx.dll"

check "/? is the help, with only what Windows has" 0 "/?" "Usage" "--simulate" "ftd2xx.dll" \
  "130  interrupted (Ctrl-C)" "!SIGHUP" "!SIGQUIT" "!SIGTERM" "!usb," "!vendor,"
check "--simulate list uses the simulated module" 0 "--simulate;-v;list" \
  "using the simulated module $sim_dll" "Quorvane Sim A"
check "--simulate program uses the simulated module" 0 "--simulate;program;design.rbf" \
  "Programmed OK (simulated module"
check "--simulate=BENCH takes a bench of the benches folder" 0 \
  "--simulate=$windows_folder\\benches\\two-modules.json;list" "Quorvane Sim A" "Quorvane Sim B"
check "without --simulate or ftd2xx.dll nothing stands in" 3 "-v;list" \
  "Cannot load the driver library ftd2xx.dll" "!Quorvane Sim"

cp "$stand_in" "$folder/ftd2xx.dll"
check "--simulate beside a vendor library still uses only the simulated module" 0 \
  "--simulate;-v;list" "using the simulated module $sim_dll" "Quorvane Sim A" \
  "!$stand_in_description" "!ftd2xx.dll"
check "--simulate program beside a vendor library programs the simulated module" 0 \
  "--simulate;-v;program;design.rbf" "using the simulated module $sim_dll" \
  "Programmed OK (simulated module"
check "without --simulate only the vendor library is used" 0 "-v;list" \
  "using the vendor's driver library $vendor_dll" "$stand_in_description" "!Quorvane Sim" \
  "!simulated"

cp "$folder/quorvane-sim.dll" "$folder/ftd2xx.dll"
check "a simulated library under the vendor's name is said to be simulated" 0 "-v;list" \
  "using the driver library $vendor_dll, a simulated module" "Quorvane Sim A"
check "a simulated library under the vendor's name programs as simulated" 0 "program;design.rbf" \
  "Programmed OK (simulated module"

mv "$folder/quorvane-sim.dll" "$work/quorvane-sim.dll"
cp "$stand_in" "$folder/quorvane-sim.dll"
check "a quorvane-sim.dll that is not the simulated module is refused" 3 "--simulate;list" \
  "$sim_dll is not the simulated module: it does not export quorvane_simulation" \
  "!$stand_in_description"
mv "$work/quorvane-sim.dll" "$folder/quorvane-sim.dll"

other_width_copy "$stand_in" "$folder/ftd2xx.dll"
check "a vendor library of the other width is named as such" 3 "list" \
  "this $bits-bit program needs the $bits-bit ftd2xx.dll; the one at $vendor_dll is $other-bit" \
  "!%1"

echo "unpacked-folder: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
