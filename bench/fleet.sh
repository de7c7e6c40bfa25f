#!/usr/bin/env bash
# A fleet of devices whose crash reports reach one collector through the
# shipped rsyslog configurations (examples/fleet/). Everything runs in a
# network namespace of its own with only loopback: a collector rsyslogd
# listening there, and N devices, each a mount and UTS namespace of its own
# (host name dev-NNN, its own /dev, /var/log and spool) with rsyslogd
# forwarding to the collector. Each device runs a stack-protected program
# that overflows, M times. Two phases:
#   collector up      the crashes while the collector runs;
#   collector outage  the collector stopped, the crashes, OUTAGE seconds
#                     later the collector started again.
#   relay restarted  (shown, not counted) the collector stopped, the
#                     crashes, each device's rsyslogd restarted, then the
#                     collector started again.
# For each it prints the records expected, delivered, lost, duplicated and
# wrong (another host, pid, priority or text), and the delivery lag. Exit
# status 1 when any record is lost, duplicated or wrong; 77 when the
# namespaces cannot be made here (a failure under CI=true).
#
# usage: bench/fleet.sh [N [M]]   (default 100 5)
#   TAVRIN_FLEET_OUTAGE   seconds the collector is down (default 6)
#   TAVRIN_FLEET_PROGRAM  the protected program (default: the host build's
#                         examples/overflow)
set -euo pipefail
. "$(dirname "$0")/../scripts/help.sh"
root=$(cd "$(dirname "$0")/.." && pwd)
n=${1:-100} m=${2:-5}
outage=${TAVRIN_FLEET_OUTAGE:-6}
program=${TAVRIN_FLEET_PROGRAM:-$root/build/host/examples/overflow}
port=6514

skip() {
  echo "SKIPPED the fleet: $*"
  [ "${CI:-}" = true ] && exit 1
  exit 77
}

if [ "${TAVRIN_FLEET_INSIDE:-}" != 1 ]; then
  [ -x "$program" ] || skip "no program at $program (build the host tree first)"
  command -v rsyslogd >/dev/null || skip "rsyslogd is not installed (Debian: rsyslog)"
  command -v ip >/dev/null || skip "ip is not installed (Debian: iproute2)"
  [ "$(id -u)" = 0 ] || skip "making the devices' namespaces needs root"
  unshare -n -m true 2>/dev/null || skip "no network and mount namespace can be made here"
  exec unshare -n -m env TAVRIN_FLEET_INSIDE=1 "$0" "$@"
fi

# Inside the fleet's own namespaces: only lo, and mounts nobody else sees.
mount --make-rprivate /
ip link set lo up
work=$(mktemp -d /tmp/tavrin-fleet.XXXXXX)
started=() # every process started here, stopped by its pid at the end
stop_all() {
  local pid
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  started=()
}
trap 'stop_all; rm -rf "$work"' EXIT

now_ms() { date +%s%3N; }

# until_true SECONDS COMMAND...: runs COMMAND every 10 ms until it succeeds;
# false if it has not by then.
until_true() {
  local deadline=$(($(now_ms) + $1 * 1000))
  shift
  until "$@"; do
    [ "$(now_ms)" -lt "$deadline" ] || return 1
    sleep 0.01
  done
}

# The collector, its records in FILE.
collector_pid=""
start_collector() { # start_collector FILE
  mkdir -p "$work/collector"
  sed -e "s|port=\"6514\"|port=\"$port\"|" -e "s|/var/log/fleet/records.log|$1|" \
    "$root/examples/fleet/collector.conf" >"$work/collector/rsyslog.conf"
  echo "global(workDirectory=\"$work/collector\")" >>"$work/collector/rsyslog.conf"
  rsyslogd -n -f "$work/collector/rsyslog.conf" -i "$work/collector/pid" \
    >>"$work/collector/log" 2>&1 &
  collector_pid=$!
  started+=("$collector_pid")
  until_true 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null ||
    { echo "the collector did not start: $(cat "$work/collector/log")" >&2; exit 1; }
}
stop_collector() {
  kill "$collector_pid"
  wait "$collector_pid" 2>/dev/null || true
}

# A device: its own host name, /dev, /var/log and spool, and rsyslogd with
# the shipped configuration, edited as a user would: the spool directory and
# the collector's address and port.
device_pid=()
start_device() { # start_device INDEX
  local name dir
  name=$(printf 'dev-%03d' "$1")
  dir=$work/$name
  mkdir -p "$dir/dev" "$dir/log" "$dir/spool"
  for node in null zero urandom random; do : >"$dir/dev/$node"; done
  sed -e "s|workDirectory=\"/var/spool/rsyslog\"|workDirectory=\"$dir/spool\"|" \
    -e "s|target=\"collector.example\"|target=\"127.0.0.1\"|" \
    -e "s|port=\"6514\"|port=\"$port\"|" \
    "$root/examples/fleet/device.conf" >"$dir/rsyslog.conf"
  unshare -m -u sh -c '
    hostname "$1"
    for node in null zero urandom random; do mount --bind /dev/$node "$2/dev/$node"; done
    mount --bind "$2/dev" /dev
    mount --bind "$2/log" /var/log
    exec rsyslogd -n -f "$2/rsyslog.conf" -i "$2/pid"' device "$name" "$dir" \
    >>"$dir/daemon.log" 2>&1 &
  device_pid[$1]=$!
  started+=("$!")
}

# crash INDEX: the program overflows on the device, once; its pid goes to
# the device's list.
crash() {
  local dir
  dir=$work/$(printf 'dev-%03d' "$1")
  nsenter -t "${device_pid[$1]}" -m -u -- sh -c \
    'echo $$ >>"$1/pids"; exec "$2" "a name much too long for eight bytes"' \
    crash "$dir" "$program" 2>/dev/null || true
}

crash_all() { # crash_all: M crashes on every device, the devices at once
  local i j crashers=()
  for ((i = 0; i < n; i++)); do
    # (bash would report each program's SIGABRT on standard error)
    (for ((j = 0; j < m; j++)); do crash "$i"; done) 2>/dev/null &
    crashers+=($!)
  done
  wait "${crashers[@]}"
}

# What the collector filed in FILE against what the devices' programs were:
# prints the counts; false if any record is lost, duplicated or wrong.
text="stack smashing detected: $program terminated()"
check() { # check PHASE FILE LAG_MS
  local phase=$1 file=$2 lag=$3 expected delivered lost dups wrong
  : >"$work/expected"
  for ((i = 0; i < n; i++)); do
    name=$(printf 'dev-%03d' "$i")
    [ -e "$work/$name/pids" ] && sed "s/^/$name /" "$work/$name/pids" >>"$work/expected"
    : >"$work/$name/pids"
  done
  sort -o "$work/expected" "$work/expected"
  # TIME HOST user.info ssp[PID]: TEXT
  awk -v text="$text" '$4 ~ /^ssp\[/ {
      pid = $4; sub(/^ssp\[/, "", pid); sub(/\]:$/, "", pid)
      rest = $0; sub(/^[^ ]+ [^ ]+ [^ ]+ [^ ]+ /, "", rest)
      ok = ($3 == "user.info" && rest == text)
      print $2, pid, ok ? "ok" : "wrong"
    }' "$file" 2>/dev/null | sort >"$work/filed"
  expected=$(wc -l <"$work/expected")
  delivered=$(cut -d' ' -f1,2 "$work/filed" | sort -u | comm -12 - "$work/expected" | wc -l)
  lost=$((expected - delivered))
  dups=$(cut -d' ' -f1,2 "$work/filed" | sort | uniq -d | wc -l)
  wrong=$(($(grep -c ' wrong$' "$work/filed" || true) +
    $(cut -d' ' -f1,2 "$work/filed" | sort -u | comm -23 - "$work/expected" | wc -l)))
  printf '%-17s expected %d, delivered %d, lost %d, duplicated %d, wrong host or pid %d; lag %d ms\n' \
    "$phase" "$expected" "$delivered" "$lost" "$dups" "$wrong" "$lag"
  [ "$lost" -eq 0 ] && [ "$dups" -eq 0 ] && [ "$wrong" -eq 0 ]
}

ssp_records() {
  local count
  count=$(grep -c ' ssp\[' "$1" 2>/dev/null) || true
  echo "${count:-0}"
}
all_filed() { [ "$(ssp_records "$1")" -ge $((n * m)) ]; }

echo "fleet: $n devices, $m crashes each, collector at 127.0.0.1:$port in a network namespace of its own"
status=0

start_collector "$work/up.log"
for ((i = 0; i < n; i++)); do start_device "$i"; done
for ((i = 0; i < n; i++)); do
  until_true 20 test -S "$work/$(printf 'dev-%03d' "$i")/dev/log" ||
    { echo "device $i did not start: $(cat "$work/$(printf 'dev-%03d' "$i")/daemon.log")" >&2; exit 1; }
done

crash_all
done_ms=$(now_ms)
until_true 60 all_filed "$work/up.log" || true
check "collector up" "$work/up.log" $(($(now_ms) - done_ms)) || status=1

stop_collector
crash_all
sleep "$outage"
start_collector "$work/outage.log"
back_ms=$(now_ms)
until_true 60 all_filed "$work/outage.log" || true
sleep 0.5 # for a late duplicate
check "collector outage" "$work/outage.log" $(($(now_ms) - back_ms - 500)) || status=1

# rsyslog's own limit, measured and shown, not counted: each device's relay
# is restarted while the collector is down, with records queued.
stop_collector
crash_all
for ((i = 0; i < n; i++)); do
  kill "${device_pid[$i]}"
  wait "${device_pid[$i]}" 2>/dev/null || true
  rm -f "$work/$(printf 'dev-%03d' "$i")/dev/log"
  start_device "$i"
done
for ((i = 0; i < n; i++)); do
  until_true 20 test -S "$work/$(printf 'dev-%03d' "$i")/dev/log" || true
done
start_collector "$work/restart.log"
back_ms=$(now_ms)
# Records it still holds come within a second or two (a retry a second).
until_true 3 all_filed "$work/restart.log" || true
check "relay restarted" "$work/restart.log" $(($(now_ms) - back_ms)) || true
[ -z "${TAVRIN_FLEET_SHOW:-}" ] || head -n 2 "$work/up.log" "$work/outage.log"
echo "(the outage: ${outage} s; lag: from the last death, or from the collector's restart, to the last record or the time limit)"
exit $status
