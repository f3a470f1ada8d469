#!/usr/bin/env bash
# The command line over the vendor's Linux driver library, on the simulated
# module's USB face presented as libusb-1.0 (build/usb-face/libusb-1.0.so.0).
#   scripts/vendor-library-test.sh [BUILD_DIR]     (default: build)
#
# The library comes from the npm package that QUORVANE_VENDOR_PACKAGE names
# (NAME@VERSION, as npm takes it): its static archive lib/Linux/libftd2xx.a
# (x86_64) is unpacked and its objects, all but the archive's own copy of
# libusb, are linked into libftd2xx.so against the face library. The checks
# of tests/usb/libusb_face_checks.sh then run through it
# (`quorvane-cli --driver PATH/libftd2xx.so`).
#
# Without the variable, without npm, or when the registry cannot be reached,
# the test is skipped: one line says why and the script exits 0. A package
# that cannot be fetched or used otherwise, a link that fails, or a check
# that fails, exits 1.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

skip() {
  echo "vendor library test skipped: $1"
  exit 0
}
die() {
  echo "vendor library test FAILED: $1" >&2
  exit 1
}

package=${QUORVANE_VENDOR_PACKAGE:-}
[ -n "$package" ] || skip "QUORVANE_VENDOR_PACKAGE is not set"
command -v npm >/dev/null 2>&1 || skip "npm is not installed"
[ "$(uname -s)-$(uname -m)" = Linux-x86_64 ] ||
  skip "the package's library is for Linux on x86_64, this is $(uname -s) on $(uname -m)"
for f in "$build/bin/quorvane-cli" "$build/bin/quorvane-mkrbf" "$build/usb-face/libusb-1.0.so.0"; do
  [ -e "$f" ] || die "$f is missing: build first (make build, or make test-vendor)"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The package, fetched into the temporary folder (bounded).
mkdir "$work/npm"
status=0
(cd "$work/npm" && timeout 60 npm pack --loglevel=error --cache "$work/npm-cache" "$package") \
  >"$work/npm.out" 2>"$work/npm.err" || status=$?
if [ "$status" -ne 0 ]; then
  if [ "$status" -eq 124 ] ||
    grep -qE "ENOTFOUND|EAI_AGAIN|ECONNREFUSED|ECONNRESET|ETIMEDOUT|ENETUNREACH|EHOSTUNREACH|network" \
      "$work/npm.err"; then
    skip "the npm registry could not be reached"
  fi
  tail -n 5 "$work/npm.err" >&2
  die "npm pack of the package named by QUORVANE_VENDOR_PACKAGE failed (exit $status)"
fi
tarball=$(find "$work/npm" -maxdepth 1 -name '*.tgz' | head -n 1)
[ -n "$tarball" ] || die "npm pack wrote no package file"
tar -xzf "$tarball" -C "$work" package/lib/Linux/libftd2xx.a ||
  die "the package has no lib/Linux/libftd2xx.a"

# Its objects, but for those of its own copy of libusb, linked against the face.
mkdir "$work/objects"
(cd "$work/objects" && ar x "$work/package/lib/Linux/libftd2xx.a") ||
  die "the archive could not be unpacked"
own_libusb="core.o descriptor.o io.o hotplug.o strerror.o sync.o linux_usbfs.o linux_netlink.o"
own_libusb="$own_libusb threads_posix.o poll_posix.o"
objects=()
for o in "$work"/objects/*.o; do
  case " $own_libusb " in
    *" $(basename "$o") "*) ;;
    *) objects+=("$o") ;;
  esac
done
[ "${#objects[@]}" -gt 0 ] || die "the archive holds no objects of its own"
face=$(cd "$build/usb-face" && pwd)
library=$work/lib/libftd2xx.so
mkdir "$work/lib"
if ! ${CC:-cc} -shared -o "$library" "${objects[@]}" -L"$face" -l:libusb-1.0.so.0 -lpthread \
  -Wl,--no-undefined 2>"$work/link.err"; then
  # Undefined references name the calls the face does not provide.
  grep -o "undefined reference to \`[^']*'" "$work/link.err" | sort -u >&2 || cat "$work/link.err" >&2
  die "libftd2xx.so could not be linked against the face library"
fi
echo "vendor library test: $(basename "$tarball"): ${#objects[@]} objects linked into libftd2xx.so"

bash tests/usb/libusb_face_checks.sh "$build/bin" "$face" "$library" ||
  die "a check of the vendor library failed"
