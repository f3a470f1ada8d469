#!/usr/bin/env bash
# The vendor library test skips, saying why and exiting 0, where it cannot
# run: without QUORVANE_VENDOR_PACKAGE, and when the npm registry cannot be
# reached (a registry on a closed local port).
#   vendor_library_script_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir=$1
build_dir=$2
script=$source_dir/scripts/vendor-library-test.sh

# expect_skip WHY ENV...: the script, run with ENV, prints the skip line.
expect_skip() {
  local why=$1
  shift
  local out status=0
  out=$(env "$@" timeout 120 bash "$script" "$build_dir" 2>&1) || status=$?
  if [ "$status" -ne 0 ] || [ "$out" != "vendor library test skipped: $why" ]; then
    echo "FAIL: expected \"vendor library test skipped: $why\" and exit 0, got exit $status:"
    echo "$out"
    exit 1
  fi
  echo "PASS: skipped: $why"
}

expect_skip "QUORVANE_VENDOR_PACKAGE is not set" -u QUORVANE_VENDOR_PACKAGE
if command -v npm >/dev/null 2>&1 && [ "$(uname -s)-$(uname -m)" = Linux-x86_64 ]; then
  expect_skip "the npm registry could not be reached" QUORVANE_VENDOR_PACKAGE=some-package@1.0.0 \
    npm_config_registry=http://127.0.0.1:9/ npm_config_fetch_retries=0 npm_config_proxy= \
    npm_config_https_proxy= npm_config_offline=false
fi
