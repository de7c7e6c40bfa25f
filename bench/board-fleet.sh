#!/usr/bin/env bash
# The emulated Cortex-A9 board as a device of the fleet: its crash reports
# reach a collector on this machine over TLS, and what survives the board's
# power cut. The board is a fleet device of tools/board/make-fleet-device.sh
# (Debian's armhf journald and systemd-journal-upload with the journal
# route's shipped device files, the journal on an ext4 SD card), booted by
# tools/board/boot.sh on the emulator's user-mode network. The collector,
# journal-remote behind stunnel as their shipped units run them, and the
# emulator are in a network namespace of the bench's own: the board's
# connections to 10.0.2.2 reach only that namespace's loopback. The first
# boot of a disk runs the protected program linked each of the three ways
# (static, shared, and plain with the shared library preloaded), and each
# overflows once.
#
# usage: bench/board-fleet.sh [--sweep]
#   (default)  one boot with the collector up: the three records filed,
#              under the board's host name and unflagged, as the operator's
#              command reads them; the board's costs. Then one power cut:
#              the crashes with the collector unreachable, the emulator
#              killed (SIGKILL) CUT s after them, the board booted again
#              from its disk with the collector up: the three filed.
#   --sweep    the power cut at each T, REPEAT times: with the shipped
#              SyncIntervalSec=1s at T = 0.1 0.5 1 2 5 10 s, and with
#              journald's default (5 min) at T = 10 60 330 s; a table of
#              the records filed after the reboot against T.
#   TAVRIN_BOARD_FLEET_CUT     CUT (default 10)
#   TAVRIN_BOARD_FLEET_REPEAT  REPEAT (default 1)
#   TAVRIN_BOARD_FLEET_SHIPPED the T of the shipped interval (as above)
#   TAVRIN_BOARD_FLEET_DEFAULT the T of journald's default (as above)
#   TAVRIN_BOARD_FLEET_VICTIMS the ARM build's tests/e2e, with victim-static,
#                              -shared and -plain
#   TAVRIN_BOARD_FLEET_LIBRARY the ARM build's libtavrin-ssp.so.1
#   TAVRIN_BOARD_CACHE         the board's cache (build/armv7a/board/cache)
#   TAVRIN_BOARD_FLEET_KEEP    keep the run's directory (its consoles, logs
#                              and stores)
# Exit status 1 when a record is not filed as the default mode requires;
# 77 when the board or the collector cannot run here (a failure under
# CI=true).
set -euo pipefail
. "$(dirname "$0")/../scripts/help.sh"
root=$(cd "$(dirname "$0")/.." && pwd)
sweep=""
[ "${1:-}" != --sweep ] || sweep=1
cut=${TAVRIN_BOARD_FLEET_CUT:-10}
repeat=${TAVRIN_BOARD_FLEET_REPEAT:-1}
shipped_cuts=${TAVRIN_BOARD_FLEET_SHIPPED:-0.1 0.5 1 2 5 10}
default_cuts=${TAVRIN_BOARD_FLEET_DEFAULT:-10 60 330}
victims=${TAVRIN_BOARD_FLEET_VICTIMS:-$root/build/armv7a/tests/e2e}
library=${TAVRIN_BOARD_FLEET_LIBRARY:-$root/build/armv7a/src/libtavrin-ssp.so.1}
cache=${TAVRIN_BOARD_CACHE:-$root/build/armv7a/board/cache}
board=$root/tools/board
name=board-a9

skip() {
  echo "SKIPPED the board as a fleet device: $*"
  [ "${CI:-}" = true ] && exit 1
  exit 77
}
if [ "${TAVRIN_BOARD_FLEET_INSIDE:-}" != 1 ]; then
  for tool in qemu-system-arm:qemu-system-arm cpio:cpio mkfs.ext4:e2fsprogs \
    stunnel4:stunnel4 journalctl:systemd certtool:gnutls-bin python3:python3 \
    /lib/systemd/systemd-journal-remote:systemd-journal-remote; do
    command -v "${tool%%:*}" >/dev/null || [ -x "${tool%%:*}" ] ||
      skip "${tool%%:*} is not installed (Debian: ${tool#*:})"
  done
  for linkage in static shared plain; do
    [ -x "$victims/victim-$linkage" ] || skip "no $victims/victim-$linkage (build the ARM tree first)"
  done
  [ -e "$library" ] || skip "no $library (build the ARM tree first)"
  compgen -G "$cache/debs/linux-image-*_armhf.deb" >/dev/null ||
    dpkg --print-foreign-architectures 2>/dev/null | grep -qx armhf ||
    skip "apt cannot fetch armhf packages here (as root: dpkg --add-architecture armhf && apt-get update)"
  # The namespace has no network: what the device is made of comes first.
  "$board/make-fleet-device.sh" --cache "$cache" --fetch >/dev/null ||
    skip "the fleet device's packages cannot be fetched into $cache"
  [ "$(id -u)" = 0 ] || skip "the collector's network namespace needs root"
  unshare -n -m true 2>/dev/null || skip "no network and mount namespace can be made here"
  exec unshare -n -m env TAVRIN_BOARD_FLEET_INSIDE=1 "$0" "$@"
fi

# Inside the bench's namespaces: only lo.
mount --make-rprivate /
ip link set lo up
work=$(mktemp -d /tmp/tavrin-board-fleet.XXXXXX)
started=()
stop_all() {
  local pid
  for pid in "${started[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  [ ! -e "$work/qemu.pid" ] || kill -9 "$(cat "$work/qemu.pid")" 2>/dev/null || true
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap 'stop_all 2>/dev/null; [ -n "${TAVRIN_BOARD_FLEET_KEEP:-}" ] || rm -rf "$work"; true' EXIT
trap 'exit 1' INT TERM HUP PIPE
. "$root/bench/fleet-lib.sh"
# (the power cut's T counts from the console's line)
until_poll=0.01
listening() { bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null; }

certs=$work/certs
"$root/tools/fleet/make-certs" "$certs" ca >/dev/null
"$root/tools/fleet/make-certs" "$certs" collector collector.example >/dev/null
"$root/tools/fleet/make-certs" "$certs" device "$name" >/dev/null

# ---- the collector: a store of its own for each run
remote="" tunnel=""
start_remote() { # start_remote STORE
  local cmd
  mkdir -p "$1"
  read -ra cmd <<<"$(collector_remote_command "$1")"
  env SYSTEMD_LOG_TARGET=console "${cmd[@]}" >>"$work/remote.log" 2>&1 &
  remote=$!
  started+=("$!")
  until_true 10 listening 19531 || { echo "journal-remote did not start: $(tail -5 "$work/remote.log")" >&2; exit 1; }
}
start_tunnel() {
  collector_tunnel_conf "$certs" collector.example "$certs" >"$work/stunnel.conf"
  stunnel4 "$work/stunnel.conf" >>"$work/tunnel.log" 2>&1 &
  tunnel=$!
  started+=("$!")
  until_true 10 listening 19532 || { echo "stunnel did not start: $(tail -5 "$work/tunnel.log")" >&2; exit 1; }
}
stop_collector() {
  local pid
  for pid in $tunnel $remote; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  tunnel="" remote=""
}

# ---- the board
# The first boot of a disk marks it (synced, before the crashes) and
# crashes the three; every later boot logs a line of its own, which the
# uploader sends after everything older the disk holds.
programs=()
for linkage in static shared plain; do programs+=("$victims/victim-$linkage:/usr/bin/victim-$linkage"); done
so_name=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
run='if [ ! -e /var/lib/board-fleet/crashed ]; then
  mkdir -p /var/lib/board-fleet && : >/var/lib/board-fleet/crashed && sync
  /usr/bin/victim-static 2>/dev/null
  /usr/bin/victim-shared 2>/dev/null
  LD_PRELOAD=/lib/libtavrin-ssp.so.1 /usr/bin/victim-plain 2>/dev/null
  echo "tavrin-board: crashed"
  sleep 20
  for daemon in systemd-journald systemd-journal-upload; do
    echo "tavrin-board: rss $daemon $(sed -n "s/^VmRSS:[[:space:]]*//p" /proc/$(pidof $daemon)/status)"
  done
  echo "tavrin-board: disk $(df -k /var | tail -n 1)"
else
  logger -t board-fleet "boot $(cat /proc/sys/kernel/random/boot_id)"
fi'
make_device() { # make_device DIR [SYNC_INTERVAL]
  "$board/make-fleet-device.sh" --cache "$cache" --output "$1" --name "$name" \
    --certs "$certs" ${2:+--sync-interval "$2"} --run "$run" \
    "${programs[@]}" "$library:/lib/$so_name" "$library:/lib/$(basename "$library")" \
    >>"$work/make.log" 2>&1 || { echo "the fleet device was not made: $(tail -5 "$work/make.log")" >&2; exit 1; }
}
booting="" # boot.sh's pid
boot() { # boot DEVICE_DIR DISK CONSOLE
  rm -f "$work/qemu.pid"
  "$board/boot.sh" --cache "$cache" --initrd "$1/fleet-device.cpio.gz" --disk "$2" --net \
    --pidfile "$work/qemu.pid" --timeout 1200 --console "$3" >/dev/null 2>>"$work/boot.log" &
  booting=$!
  started+=("$!")
}
power_cut() {
  [ ! -e "$work/qemu.pid" ] || kill -9 "$(cat "$work/qemu.pid")" 2>/dev/null || true
  wait "$booting" 2>/dev/null || true
}
said() { grep -qs "^tavrin-board: $2" "$1"; } # said CONSOLE TEXT
board_up() { # board_up CONSOLE: the board's "up" line, within 300 s
  until_true 300 said "$1" up || { echo "the board did not come up: $(tail -5 "$1")" >&2; exit 1; }
}

# What the operator's command files for the board: HOST PID FLAGS TEXT a line.
filed() { # filed STORE
  python3 "$root/tools/fleet/tavrin-fleet-crashes" --json "$1" 2>>"$work/operator.log" | python3 -c '
import json, sys
for line in sys.stdin:
    r = json.loads(line)
    print(r["host"], r["pid"], ";".join(r["flags"]).replace(" ", "_") or "-", r["text"])' || true
}
count_filed() { filed "$1" | grep -c " - stack smashing detected: /usr/bin/victim-[a-z]* terminated()$" || true; }
has_boot_line() { journalctl -D "$1" -t board-fleet -o cat 2>/dev/null | grep -q '^boot '; }

# cut_once DEVICE_DIR T: a fresh disk, the crashes with the collector
# unreachable, the power cut T s after them, the boot again with the
# collector up; cut_filed is the records filed after it.
cut_filed=""
cut_once() {
  local dir=$1 t=$2 run_dir
  run_dir=$work/cut-$(now_ms)
  mkdir -p "$run_dir"
  cp --sparse=always "$dir/disk.img" "$run_dir/disk.img"
  start_remote "$run_dir/store"
  boot "$dir" "$run_dir/disk.img" "$run_dir/console.1"
  board_up "$run_dir/console.1"
  until_true 120 said "$run_dir/console.1" crashed || { echo "the board did not crash: $(tail -5 "$run_dir/console.1")" >&2; exit 1; }
  sleep "$t"
  power_cut
  start_tunnel
  boot "$dir" "$run_dir/disk.img" "$run_dir/console.2"
  board_up "$run_dir/console.2"
  until_true 180 has_boot_line "$run_dir/store" ||
    { echo "the board's second boot was not filed: $(tail -5 "$run_dir/console.2")" >&2; exit 1; }
  cut_filed=$(count_filed "$run_dir/store")
  power_cut
  stop_collector
}

if [ -n "$sweep" ]; then
  make_device "$work/shipped"
  make_device "$work/default" default
  printf '%-22s %8s %s\n' "journald's interval" "T (s)" "records filed after the reboot, of 3 (each run)"
  for setting in shipped default; do
    cuts=$shipped_cuts label="SyncIntervalSec=1s"
    [ $setting = shipped ] || cuts=$default_cuts label="default (5 min)"
    for t in $cuts; do
      results=""
      for ((r = 0; r < repeat; r++)); do
        cut_once "$work/$setting" "$t"
        results+="$cut_filed "
      done
      printf '%-22s %8s %s\n' "$label" "$t" "$results"
    done
  done
  exit 0
fi

failed=0
make_device "$work/shipped"
image=$work/shipped/fleet-device.cpio.gz
echo "fleet device: image $(du -k "$image" | cut -f1) KiB ($(($(gzip -l "$image" | awk 'NR == 2 {print $2}') / 1024)) KiB unpacked), disk $(($(stat -c %s "$work/shipped/disk.img") / 1048576)) MiB"

# One boot with the collector up: the three filed under the board's name.
cp --sparse=always "$work/shipped/disk.img" "$work/disk.img"
start_remote "$work/store"
start_tunnel
started_ms=$(now_ms)
boot "$work/shipped" "$work/disk.img" "$work/console"
board_up "$work/console"
up_ms=$(now_ms)
until_true 120 said "$work/console" crashed || { echo "the board did not crash: $(tail -5 "$work/console")" >&2; exit 1; }
crashed_ms=$(now_ms)
if until_true 120 eval '[ "$(count_filed "$work/store")" -ge 3 ]'; then
  echo "the board came up in $(((up_ms - started_ms) / 1000)) s; its three crashes filed $(($(now_ms) - crashed_ms)) ms after the last"
else
  echo "FAILED: the board's crashes were not all filed within 120 s" >&2
  failed=1
fi
records=$(filed "$work/store")
sed 's/^/  filed: /' <<<"$records"
for linkage in static shared plain; do
  grep -qx "$name [0-9]* - stack smashing detected: /usr/bin/victim-$linkage terminated()" <<<"$records" ||
    { echo "FAILED: victim-$linkage's record is not filed under $name, unflagged" >&2; failed=1; }
done
until_true 60 said "$work/console" disk || true
sed -n 's/^tavrin-board: \(rss\|disk\) /  on the board: \1 /p' "$work/console"
power_cut
stop_collector

# One power cut.
cut_once "$work/shipped" "$cut"
echo "power cut $cut s after the crashes (SyncIntervalSec=1s): $cut_filed of 3 filed after the reboot"
[ "$cut_filed" = 3 ] || { echo "FAILED: records older than the sync interval lost in the power cut" >&2; failed=1; }
exit $failed
