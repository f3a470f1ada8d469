#!/usr/bin/env bash
# Installs the Debian 12 packages this project needs, when they are missing.
#
#   scripts/install-deps.sh            build, tests and the window (make build,
#                                      make test)
#   scripts/install-deps.sh window     only the window's build and start (make
#                                      run): the Qt window, the simulated
#                                      module's library, the example's writer
#   scripts/install-deps.sh format     only clang-format 14 (make check-format)
#   scripts/install-deps.sh windows    additionally the Windows cross
#                                      toolchains, wine to run their tests, and
#                                      NSIS for the setups
#   scripts/install-deps.sh fuzz       additionally clang and its runtime
#                                      libraries, for the libFuzzer targets
#
# Runs apt-get as root, through sudo when not root. Nothing is fetched from
# anywhere but Debian's package archive.
set -euo pipefail

# What the window's build (the configure included) and its start need.
window_packages=(
  build-essential cmake ninja-build pkg-config
  # the simulated module's bench files; the command lines of the example's
  # writer and the command-line program (the configure asks for both)
  nlohmann-json3-dev libcli11-dev
  # the USB driver built into the programs
  libusb-1.0-0-dev
  # the window, the X platform plugin it shows on, and a font for its text
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins libgl-dev
  fonts-dejavu-core
  # a virtual display for a machine without one (xvfb-run -a make run)
  xvfb xauth
)
format_packages=(
  # the format check of the sources (make check-format) and its test
  clang-format-14
)
# The rest of what the whole build and its tests need.
test_packages=(
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # the Debian package (make package): dpkg-shlibdeps, and file for CPack
  dpkg-dev file
  # the manual pages, written from the programs' help, and man to read them;
  # cmark renders the manual as HTML for the package
  help2man man-db cmark
  # the package's tests: lintian; the desktop files validated, and a scratch
  # desktop asked which program opens .rbf files; each shell's completion
  lintian appstream desktop-file-utils shared-mime-info xdg-utils
  libfile-mimeinfo-perl bash zsh fish
)
windows_packages=(
  g++-mingw-w64-i686-posix g++-mingw-w64-i686 mingw-w64-i686-dev
  wine wine32:i386
  # for machines that cannot run 32-bit programs: the same tests as 64-bit
  # Windows programs under 64-bit wine
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev wine64
  # the Win32 window: its icon is made from the program's picture at build
  # time; its tests run on a virtual X display (xvfb, above) with wine's own
  # fonts (MS Sans Serif, whose metrics the layout tests read)
  python3 fonts-wine
  # the setups (NSIS) and the check of the programs' resources in the packages
  nsis python3-pefile
)
fuzz_packages=(clang libclang-rt-14-dev)

base=all
want_windows=no
want_fuzz=no
for arg in "$@"; do
  case "$arg" in
    window) base=window ;;
    format) base=format ;;
    windows) want_windows=yes ;;
    fuzz) want_fuzz=yes ;;
    *) echo "usage: $0 [window | format] [windows] [fuzz]" >&2; exit 2 ;;
  esac
done

case "$base" in
  all) packages=("${window_packages[@]}" "${test_packages[@]}" "${format_packages[@]}") ;;
  window) packages=("${window_packages[@]}") ;;
  format) packages=("${format_packages[@]}") ;;
esac
if [ "$want_windows" = yes ]; then
  packages+=("${windows_packages[@]}")
fi
if [ "$want_fuzz" = yes ]; then
  packages+=("${fuzz_packages[@]}")
fi

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "install-deps: not root and no sudo; install these packages by hand:" >&2
  echo "  ${packages[*]}" >&2
  exit 1
fi

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

if [ "$want_windows" = yes ]; then
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    echo "install-deps: enabling the i386 architecture for 32-bit wine"
    "${as_root[@]}" dpkg --add-architecture i386
  fi
fi

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all needed packages are installed"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
echo "install-deps: done"
