#!/usr/bin/env bash
# lintian on the Debian package that the test package_contents made:
#
#   lintian_test.sh PACKAGE_DIR
#
# Fails on any error (E:) or warning (W:) at lintian's default level; the
# informational tags are printed for reading.
set -euo pipefail

debs=("$1"/*.deb)
if [ "${#debs[@]}" -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    echo "FAIL: no single .deb in $1 (package_contents makes it)" >&2
    exit 1
fi
# (As root lintian also says on stderr that it would rather not run so.)
rc=0
report=$(lintian --display-info --fail-on error,warning "${debs[0]}" 2>&1) || rc=$?
printf '%s\n' "$report"
if grep -Eq '^[EW]: ' <<<"$report" || [ "$rc" -ne 0 ]; then
    echo "FAIL: lintian (exit $rc) reports errors or warnings for ${debs[0]}:" >&2
    grep -E '^[EW]: ' <<<"$report" >&2 || true
    exit 1
fi
echo "lintian: no error and no warning for $(basename "${debs[0]}")"
