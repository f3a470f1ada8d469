#!/usr/bin/env bash
# The command line over the simulated module's libusb-1.0 face
# (libusb-1.0.so.0, tests/support/usb_face/libusb_face.cpp), through a driver
# that reaches USB through libusb: a driver library at a path (the vendor's,
# linked against the face) or the USB driver built into the program.
#   libusb_face_checks.sh BIN_DIR FACE_DIR DRIVER
# BIN_DIR holds quorvane-cli and quorvane-mkrbf, FACE_DIR the face library;
# DRIVER is `usb` or the path of a driver library. Prints a PASS or FAIL
# line per check and exits 1 when one failed. Every run is bounded by
# `timeout`.
set -uo pipefail

if [ $# -ne 3 ]; then
  echo "usage: $0 BIN_DIR FACE_DIR DRIVER" >&2
  exit 2
fi
bin=$1
face=$2
driver=$3
cli=$bin/quorvane-cli
for f in "$cli" "$bin/quorvane-mkrbf" "$face/libusb-1.0.so.0"; do
  if [ ! -e "$f" ]; then
    echo "FAIL: $f is missing (build the project first)"
    exit 1
  fi
done
if [ "$driver" != usb ] && [ ! -f "$driver" ]; then
  echo "FAIL: the driver library $driver is missing"
  exit 1
fi

# Bounds: any run, and a run that meets an engine that stopped taking data
# (its writes' time limit is about a second).
run_limit=60
stall_bound_ms=20000

work=$(mktemp -d)
child=
cleanup() {
  if [ -n "$child" ]; then kill -KILL "$child" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

passed=0
failed=0
pass() {
  echo "PASS: $1"
  passed=$((passed + 1))
}
# fail NAME REASON: says why, with the run's output and the face's last lines.
fail() {
  echo "FAIL: $1: $2"
  failed=$((failed + 1))
  for f in out err; do
    if [ -s "$work/$f" ]; then
      echo "  --- std$f:"
      tail -n 12 "$work/$f" | sed 's/^/  /'
    fi
  done
  if [ -s "$work/face.log" ]; then
    echo "  --- the face's last requests:"
    tail -n 12 "$work/face.log" | sed 's/^/  /'
  fi
}

# bench NAME CHIP DESCRIPTION EXTRA: a bench file of one module.
bench() {
  printf '{"modules": [{"description": "%s", "serial": "QVF%s", "chip": "%s"%s}]}\n' \
    "$3" "$2" "$2" "$4" >"$work/$1.json"
  echo "$work/$1.json"
}

# run BENCH ARGS...: quorvane-cli with the driver over the face; status in
# $status, the time it took in $elapsed_ms.
run() {
  local bench_file=$1
  shift
  rm -f "$work/summary.json" "$work/face.log"
  local start
  start=$(date +%s%N)
  LD_LIBRARY_PATH="$face${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" QUORVANE_SIM_BENCH="$bench_file" \
    QUORVANE_SIM_SUMMARY="$work/summary.json" QUORVANE_USB_FACE_LOG="$work/face.log" \
    timeout -k 5 "$run_limit" "$cli" --driver "$driver" "$@" >"$work/out" 2>"$work/err"
  status=$?
  elapsed_ms=$((($(date +%s%N) - start) / 1000000))
}

# summary_number KEY: the first number KEY has in the summary (one module).
summary_number() {
  grep -o "\"$1\":[0-9]*" "$work/summary.json" 2>/dev/null | head -n 1 | cut -d: -f2
}

# The CRC-32 of a file, from the trailer of its gzip stream.
crc32_of() {
  gzip -c "$1" | tail -c 8 | head -c 4 | od -An -tu4 | tr -d ' '
}

# A file of the EP4CE6's size, and a short one for the stalled engine.
design=$work/design.rbf
"$bin/quorvane-mkrbf" --fpga EP4CE6 -o "$design" >/dev/null
design_crc=$(crc32_of "$design")
design_bits=$(($(stat -c %s "$design") * 8))
head -c 8192 "$design" >"$work/short.rbf"

# ---- Programming, byte for byte ----
# Each chip, both runs, at 6 MHz and at the chip's top clock.
for chip in 2232D 2232H 4232H 232H; do
  name="VT $chip A"
  top=30
  if [ "$chip" = 232H ]; then name="VT $chip"; fi
  if [ "$chip" = 2232D ]; then top=6; fi
  file=$(bench "$chip" "$chip" "$name" ', "fpga": "EP4CE6"')
  clocks=6
  if [ "$top" != 6 ]; then clocks="6 $top"; fi
  for mode in streamed exact; do
    for clock in $clocks; do
      check="$chip: $mode run at $clock MHz configures byte for byte"
      # The streamed run is the default; --exact asks for the other.
      if [ "$mode" = exact ]; then
        run "$file" program --exact --clock "$clock" -d "$name" "$design"
      else
        run "$file" program --clock "$clock" -d "$name" "$design"
      fi
      if [ "$status" -ne 0 ]; then
        fail "$check" "exit $status"
      elif ! grep -q "^Programmed OK" "$work/out"; then
        fail "$check" "no \"Programmed OK\""
      elif [ "$(summary_number captured_crc32)" != "$design_crc" ]; then
        fail "$check" "the FPGA's CRC-32 is $(summary_number captured_crc32), the file's $design_crc"
      elif [ "$(summary_number bits_received)" != "$design_bits" ]; then
        fail "$check" "the FPGA took $(summary_number bits_received) bits of $design_bits"
      elif [ "$(summary_number dclk_hz)" != "$((clock * 1000000))" ]; then
        fail "$check" "DCLK ran at $(summary_number dclk_hz) Hz"
      else
        pass "$check"
      fi
    done
  done
done

# ---- Reset ----
file=$(bench configured 2232H "VT Configured A" ', "fpga": "EP4CE6", "configured": true')
run "$file" reset -d "VT Configured A"
if [ "$status" -ne 0 ] || ! grep -q "^Reset OK" "$work/out"; then
  fail "reset of a configured design" "exit $status"
else
  pass "reset of a configured design"
fi

# ---- An engine that stops taking data ----
file=$(bench stalls 2232H "VT Stalls A" ', "config_bits": 65536, "faults": {"stall_after_bytes": 3000}')
if [ "$driver" = usb ]; then
  stall_text="the module did not take the bytes written within "
else
  stall_text="the module stopped taking data: FT_Write returned after "
fi
check="a stalled engine ends the run within ${stall_bound_ms} ms with exit 3"
run "$file" program -d "VT Stalls A" "$work/short.rbf"
if [ "$status" -ne 3 ]; then
  fail "$check" "exit $status"
elif [ "$elapsed_ms" -ge "$stall_bound_ms" ]; then
  fail "$check" "it took $elapsed_ms ms"
elif ! grep -qF "$stall_text" "$work/err"; then
  fail "$check" "no \"$stall_text\" on stderr"
else
  pass "$check ($elapsed_ms ms)"
fi

# SIGTERM while a write waits on the stalled engine: the program ends with
# 143 (the signal) or 3 (the write's failure), within the bound.
check="SIGTERM during the stall ends the program within ${stall_bound_ms} ms"
rm -f "$work/summary.json" "$work/face.log"
start=$(date +%s%N)
LD_LIBRARY_PATH="$face${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" QUORVANE_SIM_BENCH="$file" \
  QUORVANE_USB_FACE_LOG="$work/face.log" \
  timeout -k 5 "$run_limit" "$cli" --driver "$driver" program -d "VT Stalls A" "$work/short.rbf" \
  >"$work/out" 2>"$work/err" &
child=$!
# The face logs the stall as it begins (a write that waits, or an OUT
# transfer that ran out of time); bounded by the run's own limit.
seen=no
for _ in $(seq $((run_limit * 20))); do
  if grep -q "stalled\|timed out" "$work/face.log" 2>/dev/null; then
    seen=yes
    break
  fi
  kill -0 "$child" 2>/dev/null || break
  sleep 0.05
done
kill -TERM "$child" 2>/dev/null
wait "$child"
status=$?
child=
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
if [ "$seen" != yes ]; then
  fail "$check" "the face never saw the stall"
elif [ "$status" -ne 143 ] && [ "$status" -ne 3 ]; then
  fail "$check" "exit $status"
elif [ "$elapsed_ms" -ge "$stall_bound_ms" ]; then
  fail "$check" "it took $elapsed_ms ms"
else
  pass "$check (exit $status, $elapsed_ms ms)"
fi

# ---- A channel held by the kernel's USB serial driver ----
# A driver library does not detach the kernel's driver: the open fails and
# the program gives its explanation. The built-in driver detaches it.
file=$(bench held 2232H "VT Held A" ', "fpga": "EP4CE6"')
export QUORVANE_USB_FACE_KERNEL_HELD="VT Held A"
if [ "$driver" = usb ]; then
  check="a channel the kernel's USB serial driver holds is detached and programmed"
  run "$file" program -d "VT Held A" "$design"
  if [ "$status" -ne 0 ] || [ "$(summary_number captured_crc32)" != "$design_crc" ]; then
    fail "$check" "exit $status"
  elif ! grep -q "interface=0 -> success (the kernel's USB serial driver detached" "$work/face.log"; then
    fail "$check" "the face saw no claim after a detach"
  else
    pass "$check"
  fi
else
  hint="The module was found but could not be opened: the kernel's USB serial driver may hold the channel"
  check="a channel the kernel's USB serial driver holds gives the explanation of a failed open"
  run "$file" program -d "VT Held A" "$design"
  if [ "$status" -ne 3 ]; then
    fail "$check" "exit $status"
  elif ! grep -qF "$hint" "$work/err"; then
    fail "$check" "no explanation on stderr"
  elif ! grep -q "LIBUSB_ERROR_BUSY" "$work/face.log"; then
    fail "$check" "the claim was not refused"
  else
    pass "$check"
  fi
fi
unset QUORVANE_USB_FACE_KERNEL_HELD

echo "$passed passed, $failed failed ($driver over the libusb face)"
[ "$failed" -eq 0 ]
