#!/usr/bin/env bash
# Starts the window on the simulated module, with an example bitstream ready
# to load. Called by `make run` after the build.
#
#   scripts/run-window.sh [BUILD_DIR] [more options for quorvane]
#
# The example is a synthetic bitstream of the default simulated module's FPGA
# (an EP4CE6), written to BUILD_DIR/example/quorvane-sim-ep4ce6.rbf.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${1:-build}"
[ $# -gt 0 ] && shift
bin="$build/bin"

for program in quorvane quorvane-mkrbf; do
  if [ ! -x "$bin/$program" ]; then
    echo "run-window: $bin/$program is missing; build first (make build)" >&2
    exit 1
  fi
done

example_dir="$build/example"
example="$example_dir/quorvane-sim-ep4ce6.rbf"
mkdir -p "$example_dir"
"$bin/quorvane-mkrbf" --fpga EP4CE6 -o "$example" >/dev/null
example="$(cd "$example_dir" && pwd)/$(basename "$example")"

if [ "$(uname -s)" = Linux ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] \
   && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "run-window: no display; on a machine without one, try: xvfb-run -a make run" >&2
  exit 1
fi

echo "Example bitstream for the simulated module: $example"
echo "In the window: Browse to it, pick \"Quorvane Sim A\" in Device Name, press Program."
exec "$bin/quorvane" --simulate "$@"
