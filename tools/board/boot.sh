#!/usr/bin/env bash
# Boots an image from make-image.sh on an emulated Cortex-A9 MPCore board
# (qemu-system-arm -M vexpress-a9, four cores, 256 MiB) with the console on
# ttyAMA0, shows the console as it comes (line by line), and exits with the status of the
# image's command.
#
#   boot.sh --cache DIR --initrd FILE [--timeout SECONDS] [--console FILE]
#           [--disk FILE] [--net] [--pidfile FILE] [--cores DIR]
#
# DIR is the cache make-image.sh used (it holds the kernel and the device
# tree). The console is also kept in FILE. --disk: FILE (raw, a power of
# two in size) is the board's SD card, /dev/mmcblk0. --net: the board's
# network controller on the emulator's user-mode network (the board is
# 10.0.2.15, and 10.0.2.2 is this machine's loopback). --pidfile: the
# emulator's pid, for whoever cuts the power. --cores: the cores the
# image's command left in its working directory, which the board's memory
# holds until the power goes, are kept in DIR (an image made with --env
# TAVRIN_BOARD_SEND_CORES=1 sends them on the console when its command
# ends); read them with gdb-multiarch as docs/board.md says. An image whose init stays up
# after its command (a fleet device's) runs until --timeout cuts the
# power, or until whoever holds the pid does; the status is still its
# command's. Exit status 125: the board did not boot, did not report in
# time, or stopped without reporting.
set -euo pipefail

cache="" initrd="" timeout=900 console="" disk=() nic=(-nic none) pidfile=() cores=""
die() {
  echo "boot.sh: $*" >&2
  exit 125
}
while [ $# -gt 0 ]; do
  case $1 in
  --cache) cache=$2; shift 2 ;;
  --initrd) initrd=$2; shift 2 ;;
  --timeout) timeout=$2; shift 2 ;;
  --console) console=$2; shift 2 ;;
  --disk) disk=(-drive "if=sd,format=raw,file=$2"); shift 2 ;;
  --net) nic=(-nic user,model=lan9118); shift ;;
  --pidfile) pidfile=(-pidfile "$2"); shift 2 ;;
  --cores) cores=$2; shift 2 ;;
  --help)
    sed -n '2,24s/^# \{0,1\}//p' "$0"
    exit 0
    ;;
  *) die "unknown argument $1 (see --help)" ;;
  esac
done
if [ -z "$cache" ] || [ -z "$initrd" ]; then
  die "--cache and --initrd are required"
fi
[ -e "$cache/kernel/vmlinuz" ] || die "no kernel in $cache (run make-image.sh)"
[ -e "$initrd" ] || die "no image $initrd"
command -v qemu-system-arm >/dev/null ||
  die "qemu-system-arm is missing (Debian: apt-get install qemu-system-arm)"

if [ -z "$console" ]; then
  console=$(mktemp)
  trap 'rm -f "$console"' EXIT
fi

started=$(date +%s)
set +e
timeout -k 10 "$timeout" qemu-system-arm \
  -M vexpress-a9 -cpu cortex-a9 -smp 4 -m 256 \
  -kernel "$cache/kernel/vmlinuz" -dtb "$cache/kernel/vexpress-v2p-ca9.dtb" \
  -initrd "$initrd" -append "console=ttyAMA0 quiet panic=-1" \
  -nographic -no-reboot "${nic[@]}" "${disk[@]}" "${pidfile[@]}" \
  -audiodev none,id=silent -global pl041.audiodev=silent \
  </dev/null 2>&1 | sed -u 's/\r//g' | tee "$console"
qemu_status=${PIPESTATUS[0]}
set -e
took=$(($(date +%s) - started))

# Each core the board sent, decoded into --cores DIR under the name it had.
if [ -n "$cores" ]; then
  mkdir -p "$cores"
  awk -v dir="$cores" '
    /^tavrin-board: core / { name = dir "/" $3; printf "" > name; next }
    /^tavrin-board: end of core$/ { close(name); name = ""; next }
    name != "" { print > name }' "$console"
  for encoded in "$cores"/*; do
    [ -f "$encoded" ] || continue
    base64 -d "$encoded" >"$encoded.core" && mv "$encoded.core" "$encoded" ||
      echo "boot.sh: $encoded did not arrive whole" >&2
  done
fi

grep -q '^tavrin-board: up' "$console" ||
  die "the board did not boot (qemu status $qemu_status after ${took} s)"
status=$(sed -n 's/^tavrin-board: status \([0-9]*\)$/\1/p' "$console" | tail -n 1)
if [ -z "$status" ]; then
  [ "$qemu_status" = 124 ] && die "the board did not report within $timeout s"
  die "the board stopped without reporting (qemu status $qemu_status after ${took} s)"
fi
if [ "$qemu_status" = 124 ]; then
  # A fleet device stays up after its command, until the power goes.
  echo "boot.sh: the board's command ended with status $status; the board stayed up" \
    "until its power was cut at --timeout, after ${took} s" >&2
else
  echo "boot.sh: the board ran its command and powered off in ${took} s: status $status" >&2
fi
exit "$status"
