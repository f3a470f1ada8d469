#!/usr/bin/env bash
# Builds the device and engine libraries, the simulated module as
# quorvane-sim.dll, the Win32 window quorvane.exe, quorvane-cli.exe and the
# tests for 32-bit Windows with Debian's mingw-w64 toolchain, makes the 32-bit
# and the 64-bit packages (zip and setup), and runs the tests under wine: the
# window's on a virtual X display of this run's own (Xvfb), never on the
# desktop's. Each setup that this machine's wine can run is then installed,
# checked and uninstalled in a fresh wine prefix
# (tests/packaging/windows/setup_test.sh).
#
#   scripts/test-windows.sh          (make test-windows)
#
# Each build folder has a throw-away wine prefix of its own, set up once.
# One wineserver lasts for the whole run and is shut down at the end, and so
# is the virtual display.
#
# Where this machine cannot run 32-bit programs at all (a kernel without
# 32-bit support refuses them, and 32-bit wine with them), the 32-bit build
# is still made and its DLL exports checked, and the same tests run as 64-bit
# Windows programs under 64-bit wine; the script says so plainly.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
out=${BUILD_WINDOWS:-build-windows}
case "$out" in /*) ;; *) out=$source_dir/$out ;; esac  # wine wants absolute paths
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

wine32_loader=/usr/lib/wine/wine
wine64_loader=/usr/lib/wine/wine64

# No test program may run longer than this (seconds).
test_timeout=600

say() { echo "test-windows: $*"; }

scripts/install-deps.sh windows

quietly() { "$@" </dev/null >/dev/null 2>&1; }

# Runs a step and reports how long it took.
timed() {
  local what=$1 start=$SECONDS
  shift
  "$@"
  say "$what took $((SECONDS - start)) s"
}

build() {  # build folder, toolchain file, [what cmake --build is to build]
  cmake -S cmake/windows -B "$1" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/$2"
  cmake --build "$1" -j "$jobs" "${@:3}"
}

running_prefix=
stop_wineserver() {
  if [ -n "$running_prefix" ]; then
    WINEPREFIX=$running_prefix wineserver -k 2>/dev/null || true
    running_prefix=
  fi
}

# The window's tests need a display: a virtual one, started for this run on
# a display number nobody uses, and named to the wine runner.
display_pid=
start_display() {
  local number_file=$out/.virtual-display
  mkdir -p "$out"
  rm -f "$number_file"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$number_file" </dev/null >/dev/null 2>&1 &
  display_pid=$!
  local waited=0
  while [ ! -s "$number_file" ]; do
    if ! kill -0 "$display_pid" 2>/dev/null || [ $waited -ge 100 ]; then
      say "the virtual display (Xvfb) did not start" >&2
      return 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  export QV_WINE_DISPLAY=":$(tr -d '[:space:]' <"$number_file")"
  say "virtual display $QV_WINE_DISPLAY for the window's tests"
}
stop_display() {
  if [ -n "$display_pid" ]; then
    kill "$display_pid" 2>/dev/null || true
    wait "$display_pid" 2>/dev/null || true
    display_pid=
  fi
}
trap 'stop_wineserver; stop_display' EXIT

# The Linux command line and simulated module, for the comparison below.
build_linux_cli() {  # build folder
  cmake -S . -B "$1" -G Ninja -DQUORVANE_BUILD_UI=OFF -DQUORVANE_BUILD_TESTS=OFF
  cmake --build "$1" -j "$jobs" --target quorvane-cli quorvane-sim quorvane-mkrbf
}

# Runs the build's tests under wine, then quorvane-cli.exe against
# quorvane-cli on Linux, and quorvane-cli.exe from a folder laid out as the
# zip is.
run_tests() {  # build folder
  local dir=$1
  shift
  local prefix=$dir/wineprefix
  # Made with wine seeing only its own fonts (the runner's FONTCONFIG_FILE):
  # a prefix made before that lists the machine's fonts and is made again.
  local ready=$prefix/.quorvane-prefix-ready-wine-fonts
  export WINEPREFIX=$prefix
  if [ ! -f "$ready" ]; then
    say "setting up the wine prefix $prefix (once per build folder)"
    rm -rf "$prefix"
    # wineboot returns before its wineserver has written the registry out;
    # waiting for that server to end leaves a complete prefix.
    timed "wineboot" quietly "$dir/wine-run" wineboot -i
    wineserver -w
    touch "$ready"
  fi
  local unmanaged=$prefix/.quorvane-windows-unmanaged
  if [ ! -f "$unmanaged" ]; then
    # No window manager runs on the virtual display: wine draws the frames
    # itself instead of waiting for a manager on every window it hides.
    quietly "$dir/wine-run" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f
    wineserver -w
    touch "$unmanaged"
  fi
  wineserver -p
  running_prefix=$prefix
  # Starts wine's own background services with no pipe of ctest's open in
  # them; otherwise they would hold ctest's output open after a test ends.
  quietly "$dir/wine-run" wineboot
  local status=0
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout "$test_timeout" || status=1
  tests/driver/windows/cli_parity.sh "$out/linux/bin" "$dir/bin" "$dir/wine-run" tests/cli/benches ||
    status=1
  tests/driver/windows/unpacked_folder.sh "$dir/bin" "$dir/wine-run" benches || status=1
  stop_wineserver
  return $status
}

# The project's version, as the packages are named.
version=$(sed -n 's/^project(Quorvane VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
if [ -z "$version" ]; then
  say "CMakeLists.txt names no version in its project() line" >&2
  exit 1
fi
# Installs, checks and uninstalls the setup of one architecture under wine.
try_setup() {  # architecture, wine program, kind of wine prefix
  local name=quorvane-$version-windows-$1
  tests/packaging/windows/setup_test.sh "$out/$name-setup.exe" "$out/$name.zip" "$2" "$3" "$version"
}

# Runs the build's checks that need no wine (the DLL exports).
run_host_checks() {  # build folder
  ctest --test-dir "$1" --output-on-failure -L host
}

stage_start=$SECONDS
start_display
timed "the 32-bit Windows build" build "$out/i686" toolchain-mingw32.cmake
timed "the 32-bit packages" cmake --build "$out/i686" --target package-windows
# The 64-bit programs and packages, without the tests.
timed "the 64-bit programs and packages" build "$out/x86_64" toolchain-mingw64.cmake --target package-windows
timed "the Linux command line for the comparison" build_linux_cli "$out/linux"
# The 64-bit setup is tried where 64-bit wine runs.
try_64bit_setup() {
  if "$wine64_loader" --version >/dev/null 2>&1; then
    timed "the 64-bit setup under wine" try_setup x86_64 "$wine64_loader" win64
  else
    say "64-bit wine ($wine64_loader) does not run here: the 64-bit setup is not tried"
  fi
}
if "$wine32_loader" --version >/dev/null 2>&1; then
  timed "the 32-bit Windows tests under wine" run_tests "$out/i686"
  timed "the 32-bit setup under wine" try_setup i686 "$wine32_loader" win32
  try_64bit_setup
  say "the Windows stage took $((SECONDS - stage_start)) s"
  exit 0
fi

say "this machine cannot run 32-bit programs (32-bit wine does not start:"
say "  $("$wine32_loader" --version 2>&1 | tail -n 1))"
say "so the 32-bit build is checked without running it, and the same tests"
say "run as 64-bit Windows programs under 64-bit wine."
run_host_checks "$out/i686"

missing=()
for p in wine64 g++-mingw-w64-x86-64-posix; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  say "installing ${missing[*]} for the 64-bit run"
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if [ ! -x "$wine64_loader" ]; then
  say "64-bit wine ($wine64_loader) is missing after the install" >&2
  exit 1
fi
timed "the 64-bit Windows build" build "$out/x86_64" toolchain-mingw64.cmake
timed "the 64-bit Windows tests under wine" run_tests "$out/x86_64"
try_64bit_setup
say "the Windows stage took $((SECONDS - stage_start)) s"
