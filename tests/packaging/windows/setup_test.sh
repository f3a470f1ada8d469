#!/usr/bin/env bash
# Tries a Windows setup of Quorvane under wine, silently, in a fresh wine
# prefix of its own under /tmp (removed at the end, whatever happens):
#
#   setup_test.sh SETUP.exe PACKAGE.zip WINE_LOADER win32|win64 VERSION
#
# It installs with /S and checks that the user's programs folder holds
# exactly the zip's files and the uninstaller, that both Start-menu entries
# start quorvane.exe (one of them with --simulate), that the .rbf type opens
# the window with the file and that Apps and features has the entry with its
# values; runs the installed quorvane-cli.exe --simulate list; uninstalls
# with /S and checks that no file, folder, shortcut or registry key of the
# setup is left. Every wine call has a time limit. Run by
# scripts/test-windows.sh (make test-windows).
set -euo pipefail
if [ $# -ne 5 ]; then
  echo "usage: $0 SETUP.exe PACKAGE.zip WINE_LOADER win32|win64 VERSION" >&2
  exit 2
fi
setup=$(realpath "$1")
zip=$(realpath "$2")
loader=$3
wine_arch=$4
version=$5

say() { echo "setup test ($(basename "$setup")): $*"; }
fail() {
  say "FAILED: $*" >&2
  exit 1
}

prefix=$(mktemp -d /tmp/quorvane-setup-XXXXXX)
scratch=$(mktemp -d /tmp/quorvane-setup-check-XXXXXX)
export WINEPREFIX=$prefix WINEARCH=$wine_arch WINEDEBUG=-all
# No .NET or HTML engine (nothing is downloaded), no desktop menu entries of
# the host, and no display: the silent setup and the command line need none.
export WINEDLLOVERRIDES='mscoree,mshtml=;winemenubuilder.exe=d'
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  timeout 60 wineserver -k 2>/dev/null || true
  rm -rf "$prefix" "$scratch"
}
trap cleanup EXIT
trap 'say "FAILED: the command on line $LINENO ended with $?" >&2' ERR

# Runs a wine program with a time limit, its output in $scratch/out.
wine_run() {  # seconds, program and arguments
  local limit=$1
  shift
  local status=0
  timeout "$limit" "$loader" "$@" >"$scratch/out" 2>"$scratch/err" </dev/null || status=$?
  if [ $status -eq 124 ]; then
    fail "$* did not end within $limit s"
  fi
  return $status
}
# Waits for every program of the prefix to end and the registry to be written.
settle() {
  timeout 120 wineserver -w || fail "wine did not settle within 120 s"
}
reg_value() {  # key, value name (empty: the key's default value)
  local args=(reg query "$1")
  if [ -n "$2" ]; then args+=(/v "$2"); else args+=(/ve); fi
  wine_run 60 "${args[@]}" || return 1
  tr -d '\r' <"$scratch/out" | awk -v name="${2:-(Default)}" '
    { line = $0; sub(/^ +/, "", line) }
    index(line, name " ") == 1 { sub(/^[^ ]+ +REG_[A-Z_]+ +/, "", line); print line; found = 1 }
    END { exit !found }'
}
key_exists() {
  wine_run 60 reg query "$1" >/dev/null 2>&1
}
expect_value() {  # key, value name, expected
  local got
  got=$(reg_value "$1" "$2") || fail "$1 has no value ${2:-(default)}"
  [ "$got" = "$3" ] || fail "$1 ${2:-(default)} is \"$got\", not \"$3\""
}

say "setting up a fresh $wine_arch prefix in $prefix"
# wineboot's own exit status is not all: a prefix it made whole counts, and
# one it left without the user's folder and registry fails here.
boot_status=0
wine_run 300 wineboot -i || boot_status=$?
settle
if [ ! -f "$prefix/user.reg" ] || [ ! -d "$prefix/drive_c/users" ]; then
  fail "wineboot (exit status $boot_status) did not set up the prefix: $(cat "$scratch/out" "$scratch/err")"
fi
[ $boot_status -eq 0 ] || say "wineboot ended with $boot_status, but the prefix is complete"
users=$prefix/drive_c/users
user_dir=$(find "$users" -mindepth 1 -maxdepth 1 -type d ! -name Public | sed -n 1p)
[ -n "$user_dir" ] || fail "the prefix has no user folder"
user=$(basename "$user_dir")
installed=$user_dir/AppData/Local/Programs/Quorvane
start_menu="$user_dir/AppData/Roaming/Microsoft/Windows/Start Menu/Programs"
windows_dir="C:\\users\\$user\\AppData\\Local\\Programs\\Quorvane"
# What the user's folders hold, but for the scratch folder (%TEMP%, which
# wine keeps in the user's folder): the uninstaller runs from a copy of
# itself there, which the system removes at its next start.
snapshot() {
  (cd "$users" && find . \( -path "./$user/Temp" -o -path "./$user/AppData/Local/Temp" \) -prune \
     -o -print | sort)
}
snapshot >"$scratch/before"
grep -qi quorvane "$prefix/user.reg" && fail "the fresh prefix already names Quorvane"

say "installing with /S"
wine_run 300 "$setup" /S || fail "the setup ended with $?: $(cat "$scratch/err")"
settle

# The files: exactly the zip's, and the uninstaller.
top=$(unzip -Z1 "$zip" | sed -n 1p | cut -d/ -f1)
unzip -Z1 "$zip" | grep -v '/$' | sed "s|^$top/||" | sort >"$scratch/zip-files"
(cd "$installed" 2>/dev/null && find . -type f | sed 's|^\./||' | grep -vx uninstall.exe | sort) \
  >"$scratch/installed-files" || fail "nothing is installed in $installed"
diff -u "$scratch/zip-files" "$scratch/installed-files" >&2 ||
  fail "the installed files are not the zip's"
[ -f "$installed/uninstall.exe" ] || fail "no uninstall.exe"
for f in quorvane.exe quorvane-cli.exe LICENSE.txt; do
  unzip -p "$zip" "$top/$f" | cmp -s - "$installed/$f" || fail "the installed $f is not the zip's"
done

# The Start menu: both entries start the installed window, one on the
# simulated module.
# A shortcut holds its target and arguments in UTF-16 (or in the ANSI code
# page): either form counts.
lnk_has() {  # shortcut, text
  python3 -c 'import sys
data, text = open(sys.argv[1], "rb").read(), sys.argv[2]
sys.exit(0 if text.encode("utf-16-le") in data or text.encode() in data else 1)' "$1" "$2"
}
for lnk in "Quorvane.lnk" "Quorvane with the simulated module.lnk"; do
  [ -f "$start_menu/$lnk" ] || fail "no Start-menu entry $lnk"
  lnk_has "$start_menu/$lnk" "quorvane.exe" || fail "$lnk does not start quorvane.exe"
done
lnk_has "$start_menu/Quorvane with the simulated module.lnk" "--simulate" ||
  fail "the simulated module's entry does not give --simulate"
lnk_has "$start_menu/Quorvane.lnk" "--simulate" && fail "the plain entry gives --simulate"

# The registry: the .rbf type and Apps and features.
classes='HKCU\Software\Classes'
expect_value "$classes\\.rbf" "" "Quorvane.rbf"
expect_value "$classes\\Quorvane.rbf" "" "Raw FPGA configuration bitstream"
expect_value "$classes\\Quorvane.rbf\\shell\\open\\command" "" "\"$windows_dir\\quorvane.exe\" \"%1\""
expect_value "$classes\\Quorvane.rbf\\DefaultIcon" "" "$windows_dir\\quorvane.exe,0"
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quorvane'
expect_value "$uninstall_key" DisplayName "Quorvane"
expect_value "$uninstall_key" DisplayVersion "$version"
expect_value "$uninstall_key" Publisher "the Quorvane developers"
expect_value "$uninstall_key" UninstallString "\"$windows_dir\\uninstall.exe\""
expect_value "$uninstall_key" DisplayIcon "$windows_dir\\quorvane.exe,0"
expect_value "$uninstall_key" NoModify "0x1"
expect_value "$uninstall_key" NoRepair "0x1"
size=$(reg_value "$uninstall_key" EstimatedSize) || fail "no EstimatedSize"
zip_kib=$(( $(unzip -l "$zip" | tail -n 1 | awk '{print $1}') / 1024 ))
[ $((size)) -ge "$zip_kib" ] || fail "EstimatedSize is $size KiB, less than the files' $zip_kib KiB"

# The installed command line runs on the simulated module beside it.
wine_run 120 "$installed/quorvane-cli.exe" --simulate list ||
  fail "quorvane-cli.exe --simulate list ended with $?: $(cat "$scratch/err")"
printf 'Quorvane Sim A\tQVSIM001\n' | cmp -s - <(tr -d '\r' <"$scratch/out") ||
  fail "quorvane-cli.exe --simulate list printed: $(cat "$scratch/out")"
settle

say "uninstalling with /S"
# The uninstaller copies itself to the scratch folder and runs from there,
# so it has ended only when every program of the prefix has.
wine_run 300 "$installed/uninstall.exe" /S || fail "the uninstaller ended with $?"
settle
snapshot >"$scratch/after"
diff -u "$scratch/before" "$scratch/after" >&2 || fail "the uninstaller left files or folders"
for key in "$classes\\.rbf" "$classes\\Quorvane.rbf" "$uninstall_key"; do
  key_exists "$key" && fail "the uninstaller left $key"
done
if grep -qi quorvane "$prefix/user.reg"; then
  grep -i quorvane "$prefix/user.reg" >&2
  fail "the user's registry still names Quorvane"
fi
say "installed, checked and uninstalled without a trace"
