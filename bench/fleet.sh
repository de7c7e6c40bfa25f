#!/usr/bin/env bash
# A fleet of devices whose crash reports reach the fleet's collectors
# through a shipped route (examples/fleet/), against the faults of a relay,
# of a collector and of the network. The fleet runs in a network namespace
# of its own with only loopback: N devices, each a mount and UTS namespace
# of its own (host name dev-NNN, its own /dev, /etc/systemd, /etc/hosts,
# /etc/machine-id, /var/log and state) running the route's relay with the
# shipped configuration, edited only where it says EDIT. On the journal
# route, K collectors each have a network and mount namespace of their own
# (a machine: its own address and store) behind a load balancer in the
# fleet's namespace, all with the shipped files. A throwaway CA signs the
# collectors' and every device's certificate. Each device runs a
# stack-protected program that overflows, M times a phase:
#   collector up        the crashes while the collectors run
#   collector outage    the collectors down, the crashes, OUTAGE s later back
#   relay stopped       the collectors down, the crashes, every relay stopped
#                       (SIGTERM; a relay still there 10 s later is killed
#                       and counted) and started again, then the collectors
#   relay crashed       the same, the relays killed (SIGKILL)
#   collector killed    every collector killed (SIGKILL) while the crashes'
#                       records are on their way, and started again
#   clock behind        the collectors' certificate not yet valid when the
#                       crashes come (as a device whose clock is behind sees
#                       it), valid CLOCK s later
# and on the journal route:
#   big backlog         one device's journal holds more than 64 MiB no
#                       collector has, and its uploader starts after crashes
#   idle strangers      2,000 connections that never start TLS held open to
#                       the load balancer (reopened as they are dropped)
#                       while every device crashes
#   disk full           every collector's disk full while the crashes come;
#                       space back FULL s later
#   revoked             one device's certificate revoked and every
#                       collector's terminator restarted: its crashes are
#                       refused, every other device's filed
#   collector gone      (K >= 2) a collector killed for good while the
#                       crashes' records are on their way, and M crashes
#                       more after it; its store is read
#   forged              a sender whose certificate no fleet CA signed, a
#                       plain sender, a device whose certificate names
#                       another host, and records written by logger and by
#                       a copy of it named as the program: nothing of the
#                       first two is filed, the rest is filed and flagged
#                       by the operator's command; and a real crash of a
#                       program linked each of the three ways, not flagged
# Each phase prints its records expected, delivered, not yet filed,
# duplicated (records of one crash under different keys, which the
# operator's command cannot drop), sent again (the same key: dropped) and
# wrong (another host or pid, other text, or flagged), read through the
# operator's command (tools/fleet/tavrin-fleet-crashes) from every store,
# and the lag. At the end, once no record has come for 60 s, the records
# each phase's crashes have in the stores by then (one sent again or late
# counts there; one still missing is lost), the cost per device and per
# collector, and the run's wall time.
#
# Routes:
#   journal   (recommended) journald keeps the records on the device's disk;
#             systemd-journal-upload sends them over HTTPS with certificates
#             both ways through haproxy (TCP) to a collector: stunnel, which
#             checks the certificate and the revocation list, in front of
#             systemd-journal-remote, which stores the journal.
#   rsyslog   rsyslog on the device, a disk queue, TLS with certificates
#             both ways to an rsyslog collector, on port 6514.
# Exit status 1 when a record is lost by the end, or duplicated or wrong, in a phase the
# route guarantees (the journal route: all of them); 77 when the fleet
# cannot run here (a failure under CI=true).
#
# usage: bench/fleet.sh [--route journal|rsyslog] [--collectors K]
#                       [--throughput] [N [M]]   (default journal, 1, 100 5)
#   --throughput          instead of the phases: uploads, records per second
#                         and memory of each collector, and the uploads per
#                         CPU-second of the whole tier, with every device's
#                         crashes at once, and a backlog of R records on
#                         every device sent at once
#   TAVRIN_FLEET_OUTAGE   seconds the collectors are down (default 6)
#   TAVRIN_FLEET_CLOCK    seconds the collectors' certificate is not yet
#                         valid in the clock phase (default 8)
#   TAVRIN_FLEET_FULL     seconds the disks are full (default 6)
#   TAVRIN_FLEET_BACKLOG  MiB of the big backlog (default 72)
#   TAVRIN_FLEET_RECORDS  R, the records of each device's backlog in the
#                         throughput mode (default 200)
#   TAVRIN_FLEET_PHASES   the phases to run, by their first words (default
#                         all): up outage stopped crashed killed clock big
#                         idle disk revoked gone forged
#   TAVRIN_FLEET_PROGRAM  the protected program (default: the host build's
#                         examples/overflow)
#   TAVRIN_FLEET_VICTIMS  the host build's tests/e2e, whose victim-static,
#                         -shared and -plain (with the shared library
#                         preloaded) crash in the forged phase
#   TAVRIN_FLEET_LIBRARY  that shared library (libtavrin-ssp.so.1)
#   TAVRIN_FLEET_KEEP     keep the run's directory (each collector's store
#                         copied to store.kept)
set -euo pipefail
. "$(dirname "$0")/../scripts/help.sh"
root=$(cd "$(dirname "$0")/.." && pwd)
route=journal collectors=1 throughput=
while [ $# -gt 0 ]; do
  case $1 in
  --route) route=${2:-}; shift 2 || shift ;;
  --collectors) collectors=${2:-}; shift 2 || shift ;;
  --throughput) throughput=1; shift ;;
  *) break ;;
  esac
done
n=${1:-100} m=${2:-5}
outage=${TAVRIN_FLEET_OUTAGE:-6}
clock=${TAVRIN_FLEET_CLOCK:-8}
full_s=${TAVRIN_FLEET_FULL:-6}
backlog_mib=${TAVRIN_FLEET_BACKLOG:-72}
records=${TAVRIN_FLEET_RECORDS:-200}
phases=${TAVRIN_FLEET_PHASES:-up outage stopped crashed killed clock big idle disk revoked gone forged}
program=${TAVRIN_FLEET_PROGRAM:-$root/build/host/examples/overflow}
victims=${TAVRIN_FLEET_VICTIMS:-$root/build/host/tests/e2e}
library=${TAVRIN_FLEET_LIBRARY:-$root/build/host/src/libtavrin-ssp.so.1}
journald=/lib/systemd/systemd-journald
uploader=/lib/systemd/systemd-journal-upload
remote=/lib/systemd/systemd-journal-remote
shipped=$root/examples/fleet/$route
crashes_tool=$root/tools/fleet/tavrin-fleet-crashes

skip() {
  echo "SKIPPED the fleet ($route): $*"
  [ "${CI:-}" = true ] && exit 1
  exit 77
}
need() { # need COMMAND PACKAGE
  command -v "$1" >/dev/null || [ -x "$1" ] || skip "$1 is not installed (Debian: $2)"
}

if [ "${TAVRIN_FLEET_INSIDE:-}" != 1 ]; then
  case $route in
  journal)
    need "$journald" systemd
    need "$uploader" systemd-journal-remote
    need "$remote" systemd-journal-remote
    need stunnel4 stunnel4
    need haproxy haproxy
    need journalctl systemd ;;
  rsyslog)
    need rsyslogd rsyslog
    compgen -G '/usr/lib/*/rsyslog/lmnsd_gtls.so' >/dev/null ||
      skip "rsyslog's TLS driver is not installed (Debian: rsyslog-gnutls)" ;;
  *) echo "fleet.sh: --route $route: not journal or rsyslog" >&2; exit 2 ;;
  esac
  [[ $n =~ ^[0-9]+$ && $m =~ ^[0-9]+$ && $n -ge 2 && $n -le 9999 && $m -ge 1 ]] ||
    { echo "fleet.sh: N must be 2 to 9999 and M at least 1 (see --help)" >&2; exit 2; }
  [[ $collectors =~ ^[0-9]+$ && $collectors -ge 1 && $collectors -le 200 ]] ||
    { echo "fleet.sh: --collectors must be 1 to 200" >&2; exit 2; }
  [ "$route" = journal ] || [ "$collectors" = 1 ] ||
    { echo "fleet.sh: --collectors is the journal route's" >&2; exit 2; }
  [ -x "$program" ] || skip "no program at $program (build the host tree first)"
  need python3 python3
  need certtool gnutls-bin
  need ip iproute2
  need systemd-analyze systemd
  [ "$(id -u)" = 0 ] || skip "making the devices' namespaces needs root"
  unshare -n -m true 2>/dev/null || skip "no network and mount namespace can be made here"
  exec unshare -n -m env TAVRIN_FLEET_INSIDE=1 "$0" --route "$route" \
    --collectors "$collectors" ${throughput:+--throughput} "$n" "$m"
fi

# Inside the fleet's own namespaces: only lo, and mounts nobody else sees.
mount --make-rprivate /
# bash reports each daemon the bench kills when it reaps it, wherever it is
# then: those reports are the bench's own doing.
exec 2> >(grep --line-buffered -Ev '^[^ ]*fleet\.sh: line [0-9]+: +[0-9]+ Killed ' >&2)
ip link set lo up
# A descriptor for each device's connection at every hop.
ulimit -n "$(ulimit -Hn)"
work=$(mktemp -d /tmp/tavrin-fleet.XXXXXX)
run_started=$(date +%s%3N)
started=() # every process started here, stopped by its pid at the end
stop_all() {
  local pid
  for pid in "${started[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  for pid in "$work"/*/uploader.pid; do
    [ -e "$pid" ] && kill -9 "$(cat "$pid")" 2>/dev/null || true
  done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  started=()
  local store
  for store in "$work"/*/run; do umount "$store" 2>/dev/null || true; done
  for store in "$work"/collector-*/store; do
    [ -z "${TAVRIN_FLEET_KEEP:-}" ] || cp -a "$store" "$store.kept" 2>/dev/null || true
    umount "$store" 2>/dev/null || true
  done
}
trap 'stop_all 2>/dev/null; [ -n "${TAVRIN_FLEET_KEEP:-}" ] || rm -rf "$work"; true' EXIT
# A run stopped by a signal stops what it started too.
trap 'exit 1' INT TERM HUP PIPE

. "$root/bench/fleet-lib.sh"
# stop_pid PID SIGNAL: the signal, and the process gone within 10 s, or
# killed then; false if it had to be.
stop_pid() { stop_pid_quietly "$@" 2>/dev/null; }
# (bash's word on a job killed under it goes to the stderr of the moment it
# reaps it)
stop_pid_quietly() {
  kill "-$2" "$1" 2>/dev/null || return 0
  if until_true 10 eval "! kill -0 $1 2>/dev/null || [ \"\$(awk '{print \$3}' /proc/$1/stat 2>/dev/null)\" = Z ]"; then
    wait "$1" 2>/dev/null || true
    return 0
  fi
  kill -9 "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  return 1
}

name_of() { printf 'dev-%03d' "$1"; }

# The certificates: the CA (with its revocation list), the collectors'
# (one name for all: the devices' URL names the load balancer), one for
# each device.
certs=$work/certs
"$root/tools/fleet/make-certs" "$certs" ca >/dev/null
"$root/tools/fleet/make-certs" "$certs" collector collector.example >/dev/null
for ((i = 0; i < n; i++)); do "$root/tools/fleet/make-certs" "$certs" device "$(name_of "$i")" >/dev/null; done
collector_cert=$certs

# ---- the collectors
#
# journal route: collector K is a network and mount namespace of its own
# (address 10.77.K.2, reached over a veth pair from the fleet's namespace),
# its store a filesystem of its own (a tmpfs, so that the disk phase can
# fill it), running journal-remote and stunnel as their shipped units
# would. haproxy, with the shipped configuration, is the load balancer at
# 127.0.0.1:19532, the address the devices' /etc/hosts gives
# collector.example. rsyslog route: one rsyslogd in the fleet's namespace.

case $route in
journal) port=19532 ;;
rsyslog) port=6514 ;;
esac
col_holder=() col_remote=() col_tunnel=()
col_dir() { echo "$work/collector-$1"; }
stores() { # every collector's store, for the operator's command
  local k
  for ((k = 0; k < collectors; k++)); do
    if [ "$route" = journal ]; then echo "$(col_dir "$k")/store"; else echo "$(col_dir "$k")/store/crashes.log"; fi
  done
}

make_collector() { # make_collector K
  local dir
  dir=$(col_dir "$1")
  mkdir -p "$dir/store" "$dir/etc"
  mount -t tmpfs -o size=1g tmpfs "$dir/store"
  [ "$route" = journal ] || return 0
  cp -r "$shipped/collector/journal-remote.conf.d" "$dir/etc/"
  unshare -n -m sh -c 'mount --bind "$1/etc" /etc/systemd; : >"$1/ready"; exec sleep infinity' \
    collector "$dir" >>"$dir/log" 2>&1 &
  col_holder[$1]=$!
  started+=("$!")
  until_true 10 test -e "$dir/ready" || { echo "collector $1 was not made" >&2; exit 1; }
  ip link add "fc$1" type veth peer name eth0 netns "${col_holder[$1]}"
  ip addr add "10.77.$1.1/24" dev "fc$1"
  ip link set "fc$1" up
  nsenter -t "${col_holder[$1]}" -n sh -c \
    "ip link set lo up && ip addr add 10.77.$1.2/24 dev eth0 && ip link set eth0 up"
}
in_collector() { nsenter -t "${col_holder[$1]}" -n -m -- "${@:2}"; }
listening() { # listening K PORT
  if [ "$route" = journal ]; then
    in_collector "$1" bash -c "exec 3<>/dev/tcp/127.0.0.1/$2" 2>/dev/null
  else
    bash -c "exec 3<>/dev/tcp/127.0.0.1/$2" 2>/dev/null
  fi
}

start_collector() { # start_collector K
  local dir cmd
  dir=$(col_dir "$1")
  case $route in
  journal)
    read -ra cmd <<<"$(collector_remote_command "$dir/store")"
    nsenter -t "${col_holder[$1]}" -n -m -- env SYSTEMD_LOG_TARGET=console ${remote_env:-} "${cmd[@]}" >>"$dir/remote.log" 2>&1 &
    col_remote[$1]=$!
    started+=("$!")
    until_true 10 listening "$1" 19531 ||
      { echo "journal-remote did not start: $(tail -5 "$dir/remote.log")" >&2; exit 1; }
    start_tunnel "$1" ;;
  rsyslog)
    sed -e "s|port=\"6514\"|port=\"$port\"|" \
      -e "s|/var/log/fleet|$dir/store|" \
      -e "s|/etc/tavrin-fleet/collector.key|$collector_cert/collector.example.key|" \
      -e "s|/etc/tavrin-fleet/collector.pem|$collector_cert/collector.example.pem|" \
      -e "s|/etc/tavrin-fleet/ca.pem|$certs/ca.pem|" \
      "$shipped/collector.conf" >"$dir/rsyslog.conf"
    echo "global(workDirectory=\"$dir\")" >>"$dir/rsyslog.conf"
    rsyslogd -n -f "$dir/rsyslog.conf" -i "$dir/pid" >>"$dir/log" 2>&1 &
    col_remote[$1]=$!
    started+=("$!")
    until_true 10 listening "$1" "$port" ||
      { echo "the collector did not start: $(tail -5 "$dir/log")" >&2; exit 1; } ;;
  esac
}
start_tunnel() { # start_tunnel K: collector K's stunnel, which reads the list when it starts
  local dir
  dir=$(col_dir "$1")
  collector_tunnel_conf "$collector_cert" collector.example "$certs" >"$dir/stunnel.conf"
  nsenter -t "${col_holder[$1]}" -n -m -- stunnel4 "$dir/stunnel.conf" >>"$dir/tunnel.log" 2>&1 &
  col_tunnel[$1]=$!
  started+=("$!")
  until_true 10 listening "$1" 19532 ||
    { echo "stunnel did not start: $(tail -5 "$dir/tunnel.log")" >&2; exit 1; }
}
stop_collector() { # stop_collector K [SIGNAL]
  [ -z "${col_tunnel[$1]:-}" ] || stop_pid "${col_tunnel[$1]}" "${2:-TERM}" || true
  stop_pid "${col_remote[$1]}" "${2:-TERM}" || true
  col_tunnel[$1]="" col_remote[$1]=""
}
each_collector() { # each_collector COMMAND [ARG]: for every collector meant to run
  local k
  for ((k = 0; k < collectors; k++)); do
    [ "${gone:-}" != "$k" ] || continue
    "$1" "$k" "${@:2}"
  done
}

start_balancer() {
  local k servers=""
  [ "$route" = journal ] || return 0
  for ((k = 0; k < collectors; k++)); do
    servers+="    server collector-$((k + 1)) 10.77.$k.2:19532 check inter 2s fall 2 rise 2\n"
  done
  # The descriptors this namespace may have: two a connection.
  awk -v servers="$servers" -v maxconn=$((($(ulimit -n) - 100) / 2)) '
    /^ *server collector-/ { if (!done) printf "%s", servers; done = 1; next }
    /^ *maxconn / { sub(/[0-9]+/, maxconn) }
    { print }' "$shipped/collector/haproxy/tavrin-fleet.cfg" >"$work/haproxy.cfg"
  haproxy -db -f "$work/haproxy.cfg" >>"$work/haproxy.log" 2>&1 &
  balancer=$!
  started+=("$!")
  until_true 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/19532" 2>/dev/null ||
    { echo "haproxy did not start: $(tail -5 "$work/haproxy.log")" >&2; exit 1; }
}

# ---- the devices
#
# A device: a process holding its mount and UTS namespaces (host name
# dev-NNN; its own /dev, /etc/systemd, /etc/hosts naming the collector,
# /etc/machine-id, /var/log and state), and in them the route's relay, as
# the device's service manager would run it.

holder=()   # the namespaces' holder
relay=()    # journald, or rsyslogd
manager=()  # journal: the uploader's restart loop
excluded=() # devices that crash no more (a revoked one)
restart_sec=$(sed -n 's/^RestartSec=\([0-9]*\)s$/\1/p' \
  "$root/examples/fleet/journal/device/systemd-journal-upload.service.d/fleet.conf")

make_device() { # make_device INDEX [HOST_NAME]
  local name dir
  name=${2:-$(name_of "$1")}
  dir=$work/$(name_of "$1")
  mkdir -p "$dir/dev" "$dir/etc" "$dir/log" "$dir/state" "$dir/run"
  # /run is a tmpfs, as on a device: journald moves its runtime journal to
  # /var/log/journal at the flush only from there (from a disk it refuses
  # to remove it, and goes on writing to it).
  mount -t tmpfs -o size=64m,mode=0755 tmpfs "$dir/run"
  for node in null zero urandom random; do : >"$dir/dev/$node"; done
  echo "127.0.0.1 collector.example" >"$dir/hosts"
  printf '%08x%024x\n' $((0x7a000000 + $1)) "$1" >"$dir/machine-id"
  case $route in
  journal)
    cp -r "$shipped/device/journald.conf.d" "$shipped/device/journal-upload.conf.d" "$dir/etc/"
    sed -i "s|^URL=https://collector.example:19532$|URL=https://collector.example:$port|" \
      "$dir/etc/journal-upload.conf.d/fleet.conf"
    ln -sf /run/systemd/journal/dev-log "$dir/dev/log" ;;
  rsyslog)
    # As Debian's rsyslog.conf would have it: imuxsock and the spool
    # directory, then the shipped file from /etc/rsyslog.d/.
    sed -e "s|port=\"6514\"|port=\"$port\"|" \
      -e "s|/etc/tavrin-fleet/device.key|${forger_key:-$certs/$(name_of "$1").key}|" \
      -e "s|/etc/tavrin-fleet/device.pem|${forger_cert:-$certs/$(name_of "$1").pem}|" \
      -e "s|/etc/tavrin-fleet/ca.pem|$certs/ca.pem|" \
      "$shipped/device.conf" >"$dir/tavrin-fleet.conf"
    # A plain sender: the same, without TLS.
    [ -z "${forger_plain:-}" ] || sed -i 's/StreamDriverMode="1"/StreamDriverMode="0"/' "$dir/tavrin-fleet.conf"
    printf 'module(load="imuxsock")\nglobal(workDirectory="%s")\ninclude(file="%s")\n' \
      "$dir/state" "$dir/tavrin-fleet.conf" >"$dir/rsyslog.conf" ;;
  esac
  unshare -m -u sh -c '
    hostname "$1"
    for node in null zero urandom random; do mount --bind /dev/$node "$2/dev/$node"; done
    mount --bind "$2/dev" /dev
    mount --bind "$2/etc" /etc/systemd
    mount --bind "$2/hosts" /etc/hosts
    mount --bind "$2/machine-id" /etc/machine-id
    mount --bind "$2/log" /var/log
    mount --bind "$2/run" /run
    : >"$2/ready"
    exec sleep infinity' device "$name" "$dir" >>"$dir/daemon.log" 2>&1 &
  holder[$1]=$!
  started+=("$!")
  until_true 10 test -e "$dir/ready" ||
    { echo "device $1 was not made: $(tail -3 "$dir/daemon.log")" >&2; exit 1; }
  rm -f "$dir/ready"
}
# COMMAND in the device's namespaces: "${enter[@]}" COMMAND. Started in the
# background as a simple command, so that $! is the daemon's own pid (nsenter
# enters and execs, forking nothing), never a subshell's.
enter_device() { enter=(nsenter -t "${holder[$1]}" -m -u --); }
in_device() { # in_device INDEX COMMAND...: COMMAND there, in the foreground
  enter_device "$1"
  shift
  "${enter[@]}" "$@"
}
device_dir() { echo "$work/$(name_of "$1")"; }

start_relay() { # start_relay INDEX
  local dir
  dir=$(device_dir "$1")
  enter_device "$1"
  case $route in
  journal) "${enter[@]}" "$journald" >>"$dir/daemon.log" 2>&1 & ;;
  rsyslog)
    "${enter[@]}" rsyslogd -n -f "$dir/rsyslog.conf" -i "$dir/pid" \
      >>"$dir/daemon.log" 2>&1 & ;;
  esac
  relay[$1]=$!
  started+=("$!")
}

# Once every device's journald listens: as systemd does at boot, the
# journal is moved to /var/log/journal (systemd-journal-flush.service),
# then the uploader starts (it opens the journal's files when it starts,
# and would wait for ever on a directory that was not yet there).
start_uploaders() {
  local i flushes=()
  [ "$route" = journal ] || return 0
  for ((i = 0; i < n; i++)); do
    in_device "$i" timeout 30 journalctl --flush >>"$(device_dir "$i")/daemon.log" 2>&1 &
    flushes+=($!)
  done
  # (bash forgets a child's status once it has kept enough: with 1,000
  # devices some are "not a child" by the time they are waited for)
  wait "${flushes[@]}" 2>/dev/null || true
  for ((i = 0; i < n; i++)); do start_uploader "$i"; done
}
start_uploader() { # start_uploader INDEX
  # (its stderr: bash's word on an uploader killed under it)
  upload_service "$1" 2>/dev/null &
  manager[$1]=$!
  started+=("$!")
}
stop_uploader() { # stop_uploader INDEX
  local dir
  dir=$(device_dir "$1")
  kill "${manager[$1]}" 2>/dev/null || true
  wait "${manager[$1]}" 2>/dev/null || true
  [ ! -e "$dir/uploader.pid" ] || stop_pid "$(cat "$dir/uploader.pid")" TERM || true
}

# The uploader as its shipped service runs it: restarted RestartSec after
# every exit, with no limit, its key, certificate and CA where the service
# would hand them over, its cursor kept in the device's state.
upload_service() { # upload_service INDEX [KEY CERT CA URL]
  local dir name pid
  dir=$(device_dir "$1")
  name=$(name_of "$1")
  trap 'exit 0' TERM # the uploader is stopped by whoever stops this
  while :; do
    enter_device "$1"
    "${enter[@]}" "$uploader" --save-state="$dir/state/upload" \
      --key="${2:-$certs/$name.key}" --cert="${3:-$certs/$name.pem}" \
      --trust="${4:-$certs/ca.pem}" ${5:+--url="$5"} >>"$dir/upload.log" 2>&1 &
    pid=$!
    echo "$pid" >"$dir/uploader.pid"
    wait "$pid" || true
    # (waited for, so that a TERM ends it at once)
    sleep "$restart_sec" &
    wait "$!" || true
  done
}

stop_relay() { # stop_relay INDEX SIGNAL
  local dir
  dir=$(device_dir "$1")
  [ "$route" != journal ] || stop_uploader "$1"
  stop_pid "${relay[$1]}" "$2" || echo "$1" >>"$work/hung"
  rm -f "$(relay_socket "$1")" "$dir/pid"
}

relay_socket() { # relay_socket INDEX: where the relay makes the device's /dev/log
  case $route in
  journal) echo "$(device_dir "$1")/run/systemd/journal/dev-log" ;;
  rsyslog) echo "$(device_dir "$1")/dev/log" ;;
  esac
}
relay_ready() { test -S "$(relay_socket "$1")"; } # relay_ready INDEX
all_ready() {
  local i
  for ((i = 0; i < n; i++)); do
    until_true 20 relay_ready "$i" ||
      { echo "device $i did not start: $(tail -3 "$(device_dir "$i")/daemon.log")" >&2; exit 1; }
  done
}

# crash INDEX [PROGRAM]: the program overflows on the device, once; its pid
# goes to the phase's list.
crash() {
  local dir
  dir=$(device_dir "$1")
  in_device "$1" sh -c 'echo $$ >>"$1/pids"; exec "$2" "a name much too long for eight bytes"' \
    crash "$dir" "${2:-$program}" 2>/dev/null || true
}
crash_all() { # crash_all: M crashes on every device, the devices at once
  local i j crashers=()
  for ((i = 0; i < n; i++)); do
    [[ " ${excluded[*]} " != *" $i "* ]] || continue
    # (bash would report each program's SIGABRT on standard error)
    (for ((j = 0; j < m; j++)); do crash "$i"; done) 2>/dev/null &
    crashers+=($!)
  done
  wait "${crashers[@]}" 2>/dev/null || true
}

# ---- counting
#
# What the operator's command reads from every store: a line a record,
# TIME HOST PID COPIES FLAGS MACHINES TEXT, COPIES being how many times it
# was filed, FLAGS what the command flagged in it (- for nothing), MACHINES
# how many machines filed records under its host name. A crash's key is its
# host and pid.
text="stack smashing detected: $program terminated()"
all_expected=$work/all-expected
: >"$all_expected"
read_stores() { # read_stores FILE
  # shellcheck disable=SC2046
  { python3 "$crashes_tool" --json $(stores) 2>>"$work/operator.log" || true; } | python3 -c '
import json, sys
for line in sys.stdin:
    r = json.loads(line)
    flags = ";".join(r["flags"]).replace(" ", "_") or "-"
    print(r["time"], r["host"], r["pid"], r["copies"], flags, len(r["host_machines"]), r["text"])' >"$1"
}
# The phase's crashes, from the devices' pid files. Pids come round again in
# a long run, so a record counts for the phase only if it was stamped after
# the phase began (UTC, to the second).
phase_began=""
phase_number=0
begin_phase() {
  phase_began_s=$(date +%s)
  phase_began=$(date -u -d "@$phase_began_s" +%Y-%m-%dT%H:%M:%S)
  phase_number=$((phase_number + 1))
  echo "$phase_began" >"$work/began.$phase_number"
}
# A phase's records are stamped before the next phase begins. journald
# stamps a record when it reads it, which on a busy machine can be seconds
# after the crash, so the phase's end is the next one's beginning.
phase_end() { # phase_end P
  cat "$work/began.$(($1 + 1))" 2>/dev/null || echo 9
}
take_expected() {
  local i name
  : >"$work/expected"
  for ((i = 0; i <= n + 8; i++)); do
    name=$(name_of "$i")
    [ -e "$work/$name/pids" ] && sed "s/^/$name /" "$work/$name/pids" >>"$work/expected"
    [ ! -e "$work/$name/pids" ] || : >"$work/$name/pids"
  done
  sort -o "$work/expected" "$work/expected"
  cat "$work/expected" >>"$all_expected"
  cp "$work/expected" "$work/expected.$phase_number"
}
of_phase() { # of_phase EXPECTED BEGAN FILED [ENDED]: the lines of FILED for those crashes
  awk -v began="$2" -v ended="${4:-9}" 'NR == FNR { want[$1 " " $2] = 1; next }
    ($2 " " $3) in want && substr($1, 1, 19) >= began && substr($1, 1, 19) <= ended' "$1" "$3"
}
filed_count() {
  read_stores "$work/stores"
  of_phase "$work/expected" "$phase_began" "$work/stores" | awk '{print $2, $3}' | sort -u | wc -l
}

failed=0
phase_names=() phase_guaranteed=()
# counts EXPECTED BEGAN [ENDED]: "EXPECTED DELIVERED LOST DUPLICATED AGAIN WRONG"
counts() {
  local expected delivered
  of_phase "$1" "$2" "$work/stores" "${3:-}" >"$work/filed"
  expected=$(wc -l <"$1")
  delivered=$(awk '{print $2, $3}' "$work/filed" | sort -u | wc -l)
  awk -v expected="$expected" -v delivered="$delivered" -v text="$text" '
    { again += $4 - 1; t = $0; sub(/^[^ ]+ [^ ]+ [^ ]+ [^ ]+ [^ ]+ [^ ]+ /, "", t)
      if (t != text || $5 != "-") wrong++ }
    END { printf "%d %d %d %d %d %d\n", expected, delivered, expected - delivered,
          NR - delivered, again, wrong }' "$work/filed"
}
check() { # check PHASE LAG_MS GUARANTEED
  local expected delivered lost dups again wrong
  read_stores "$work/stores"
  read -r expected delivered lost dups again wrong <<<"$(counts "$work/expected" "$phase_began")"
  phase_names[$phase_number]=$1
  phase_guaranteed[$phase_number]=$3
  # (one not yet filed is lost only if it has not come by the end)
  printf '%-18s expected %4d, delivered %4d, not yet filed %3d, duplicated %3d, sent again %4d, wrong %3d; lag %6d ms%s\n' \
    "$1" "$expected" "$delivered" "$lost" "$dups" "$again" "$wrong" "$2" \
    "$([ "$3" = yes ] || echo ' (not guaranteed)')"
  if [ "$3" = yes ] && { [ "$dups" -ne 0 ] || [ "$wrong" -ne 0 ]; }; then
    failed=1
  fi
}
guaranteed() { # guaranteed PHASE: whether the route promises it
  case $route:$1 in
  journal:*) echo yes ;;
  rsyslog:up | rsyslog:outage) echo yes ;;
  # (what a relay's stop or a collector's kill leaves in the relays' disk
  # queues loses records in the phases after it: docs/fleet.md)
  rsyslog:clock) [ -n "${damaged:-}" ] && echo no || echo yes ;;
  *) echo no ;;
  esac
}
wants() { [[ " $phases " == *" $1 "* ]]; }
journal_only() { [ "$route" = journal ]; }

# wait_filed QUIET_S: until every record of the phase is filed, or none
# more has been for QUIET_S seconds (and never more than 10 minutes), then
# a little longer for a late duplicate; prints the lag from now to the last
# record filed.
wait_filed() {
  local from last_ms count last=-1 want
  from=$(now_ms)
  last_ms=$from
  want=$(wc -l <"$work/expected")
  while :; do
    count=$(filed_count)
    [ "$count" -eq "$last" ] || { last=$count last_ms=$(now_ms); }
    [ "$count" -lt "$want" ] || break
    [ $(($(now_ms) - last_ms)) -lt $(($1 * 1000)) ] || break
    [ $(($(now_ms) - from)) -lt 600000 ] || break
    sleep 0.3
  done
  echo $((last_ms - from))
  sleep 1
}
tunnel_logs() { cat "$work"/collector-*/tunnel.log 2>/dev/null; }

# relays_hold_records: until every device's journal holds its crashes of
# the phase (never more than 30 s). A record still in journald's socket when
# journald dies goes with it, as with any relay; this phase is about those
# it took. Says how many it had not taken by then.
relays_hold_records() {
  local i waiters=() crashes
  [ "$route" = journal ] || return 0
  : >"$work/untaken"
  for ((i = 0; i < n; i++)); do
    crashes=$(grep -c "^$(name_of "$i") " "$work/expected" || true)
    [ "$crashes" -gt 0 ] || continue
    (
      taken() {
        [ "$(journalctl --directory="$(device_dir "$i")/log/journal/$(cat "$(device_dir "$i")/machine-id")" \
          -q -o cat SYSLOG_IDENTIFIER=ssp --since="@$phase_began_s" 2>/dev/null | wc -l)" -ge "$crashes" ]
      }
      until_true 30 taken || echo "$i" >>"$work/untaken"
    ) &
    waiters+=($!)
  done
  wait "${waiters[@]}" 2>/dev/null || true
  [ ! -s "$work/untaken" ] ||
    echo "                   ($(wc -l <"$work/untaken") devices' journald had not taken every record after 30 s)"
}

# ---- the run

echo "fleet ($route route): $n devices, $m crashes each a phase, $collectors collector(s) behind 127.0.0.1:$port in a network namespace of its own"
for ((k = 0; k < collectors; k++)); do make_collector "$k"; done
[ -z "$throughput" ] || remote_env=SYSTEMD_LOG_LEVEL=debug
each_collector start_collector
start_balancer
for ((i = 0; i < n; i++)); do make_device "$i"; done
for ((i = 0; i < n; i++)); do start_relay "$i"; done
all_ready
start_uploaders

# ---- the throughput mode
if [ -n "$throughput" ]; then
  [ "$route" = journal ] || { echo "fleet.sh: --throughput is the journal route's" >&2; exit 2; }
  requests() { cat "$work"/collector-*/remote.log | grep -c 'Cleaning up connection metadata' || true; }
  # Full handshakes, each with a device's certificate checked (an uploader
  # sends its requests on one connection while it has records).
  handshakes() { cat "$work"/collector-*/tunnel.log | grep -c 'Certificate accepted at depth=0' || true; }
  memory() { # the proportional set size of collector K's processes, KiB
    local pid sum=0
    for pid in "${col_remote[$1]}" "${col_tunnel[$1]}"; do
      sum=$((sum + $(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup")))
    done
    echo "$sum"
  }
  tick_ms=$((1000 / $(getconf CLK_TCK)))
  cpu_ms() { # cpu_ms PID...: their CPU time, user and system, in all
    local pid sum=0
    for pid in "$@"; do
      sum=$((sum + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
    done
    echo $((sum * tick_ms))
  }
  tier_cpu_ms() { # the CPU time of haproxy, of the stunnels and of the journal-remotes
    echo "$(cpu_ms "$balancer") $(cpu_ms "${col_tunnel[@]}") $(cpu_ms "${col_remote[@]}")"
  }
  per_cpu_second() { # per_cpu_second UPLOADS HANDSHAKES "CPU_MS_BEFORE"
    local b t r b0 t0 r0 all
    read -r b t r <<<"$(tier_cpu_ms)"
    read -r b0 t0 r0 <<<"$3"
    b=$((b - b0)) t=$((t - t0)) r=$((r - r0))
    all=$((b + t + r))
    [ "$all" -gt 0 ] || all=1
    printf 'the tier: %d ms of CPU (haproxy %d, stunnel %d, journal-remote %d) for %d uploads on %d full handshakes: %d uploads, %d handshakes per CPU-second\n' \
      "$all" "$b" "$t" "$r" "$1" "$2" $(($1 * 1000 / all)) $(($2 * 1000 / all))
  }
  begin_phase
  before=$(requests) shaken=$(handshakes)
  cpu_before=$(tier_cpu_ms)
  t0=$(now_ms)
  crash_all
  take_expected
  lag=$(wait_filed 30)
  t1=$(now_ms)
  read_stores "$work/stores"
  read -r expected delivered lost _ <<<"$(counts "$work/expected" "$phase_began")"
  uploads=$(($(requests) - before))
  ms=$((t1 - t0 - 1000))
  printf 'crashes at once:  %d of %d filed in %d ms: %d records/s, %d uploads (%d/s), per collector\n' \
    "$delivered" "$expected" "$ms" $((delivered * 1000 / ms / collectors)) \
    $((uploads / collectors)) $((uploads * 1000 / ms / collectors))
  per_cpu_second "$uploads" $(($(handshakes) - shaken)) "$cpu_before"
  # A backlog on every device, sent at once.
  for ((i = 0; i < n; i++)); do stop_uploader "$i"; done
  writers=()
  for ((i = 0; i < n; i++)); do
    in_device "$i" sh -c 'i=0; while [ $i -lt "$1" ]; do echo "record $i of a backlog"; i=$((i + 1)); done |
      systemd-cat -t backlog' drain "$records" &
    writers+=($!)
  done
  wait "${writers[@]}" 2>/dev/null || true
  sleep 1
  counted() { # counted [apart]: the backlog's records in the stores, and their copies
    local k
    if [ -z "${1:-}" ]; then
      for ((k = 0; k < collectors; k++)); do
        journalctl --directory="$(col_dir "$k")/store" -q -o cat SYSLOG_IDENTIFIER=backlog
      done | awk 'END { print NR, NR }'
      return
    fi
    # A record an uploader sent again (it resends what it sent since its
    # state was last saved) is the same line: time, host, pid and text.
    for ((k = 0; k < collectors; k++)); do
      journalctl --directory="$(col_dir "$k")/store" -q -o short-unix SYSLOG_IDENTIFIER=backlog
    done | awk '{ if (!seen[$0]++) apart++ } END { print apart + 0, NR }'
  }
  before=$(requests) shaken=$(handshakes)
  cpu_before=$(tier_cpu_ms)
  t0=$(now_ms)
  for ((i = 0; i < n; i++)); do start_uploader "$i"; done
  want=$((n * records)) got=0 copies=0 last=-1 quiet=$(now_ms)
  while [ "$got" -lt "$want" ] && [ $(($(now_ms) - quiet)) -lt 30000 ]; do
    # Copies are told apart only once there seem to be enough.
    read -r got copies <<<"$(counted)"
    [ "$got" -lt "$want" ] || read -r got copies <<<"$(counted apart)"
    [ "$got" = "$last" ] || { last=$got quiet=$(now_ms); }
    sleep 0.2
  done
  t1=$(now_ms)
  uploads=$(($(requests) - before))
  printf 'backlog at once:  %d of %d records filed in %d ms (%d sent again): %d records/s, %d uploads, per collector\n' \
    "$got" "$want" $((t1 - t0)) $((copies - got)) $((got * 1000 / (t1 - t0) / collectors)) $((uploads / collectors))
  per_cpu_second "$uploads" $(($(handshakes) - shaken)) "$cpu_before"
  for ((k = 0; k < collectors; k++)); do
    printf 'collector %d: journal-remote and stunnel %d KiB proportional set size; store %s\n' \
      "$k" "$(memory "$k")" "$(du -sh "$(col_dir "$k")/store" | cut -f1)"
  done
  printf 'load balancer: haproxy %d KiB\n' "$(awk '/^Pss:/ {print $2}' "/proc/$balancer/smaps_rollup")"
  echo "wall time $((($(now_ms) - run_started) / 1000)) s"
  [ "$lost" -eq 0 ] && [ "$got" -eq "$want" ]
  exit
fi

if wants up; then
  begin_phase
  crash_all
  take_expected
  check "collector up" "$(wait_filed 30)" "$(guaranteed up)"
fi

if wants outage; then
  each_collector stop_collector
  begin_phase
  crash_all
  take_expected
  sleep "$outage"
  each_collector start_collector
  check "collector outage" "$(wait_filed 30)" "$(guaranteed outage)"
fi

for fault in stopped:TERM crashed:KILL; do
  wants "${fault%:*}" || continue
  each_collector stop_collector
  begin_phase
  crash_all
  take_expected
  relays_hold_records
  stoppers=()
  for ((i = 0; i < n; i++)); do
    stop_relay "$i" "${fault#*:}" &
    stoppers+=($!)
  done
  wait "${stoppers[@]}" 2>/dev/null || true
  for ((i = 0; i < n; i++)); do start_relay "$i"; done
  all_ready
  start_uploaders
  each_collector start_collector
  check "relay ${fault%:*}" "$(wait_filed 30)" "$(guaranteed "${fault%:*}")"
  damaged=1
done

if wants killed; then
  begin_phase
  crash_all &
  crashing=$!
  sleep 0.3
  each_collector stop_collector KILL
  wait "$crashing"
  take_expected
  each_collector start_collector
  check "collector killed" "$(wait_filed 30)" "$(guaranteed killed)"
  damaged=1
fi

if wants clock; then
  # The same CA; the collectors' certificate valid from CLOCK s on.
  mkdir -p "$work/certs-later"
  cp "$certs/ca.pem" "$certs/ca.key" "$work/certs-later/"
  "$root/tools/fleet/make-certs" "$work/certs-later" collector collector.example 397 "$clock" >/dev/null
  each_collector stop_collector
  collector_cert=$work/certs-later
  each_collector start_collector
  begin_phase
  crash_all
  take_expected
  check "clock behind" "$(wait_filed $((clock + 30)))" "$(guaranteed clock)"
  collector_cert=$certs
  each_collector stop_collector
  each_collector start_collector
fi

if wants big && journal_only; then
  # dev-000's uploader stopped while its journal takes BACKLOG MiB of
  # records (45,000 bytes each: under journald's line limit and its rate
  # limit), then the crashes, then the uploader: one upload of it all.
  stop_uploader 0
  begin_phase
  in_device 0 python3 -c '
import random, string, sys
line = "".join(random.choice(string.ascii_letters) for _ in range(45000))
for i in range(int(sys.argv[1]) * 1048576 // 45000 + 1):
    print(f"{i:06d} {line}")' "$backlog_mib" | in_device 0 systemd-cat -t filler
  (for ((j = 0; j < m; j++)); do crash 0; done) 2>/dev/null
  take_expected
  start_uploader 0
  check "big backlog (${backlog_mib} MiB)" "$(wait_filed 60)" "$(guaranteed big)"
  sent=$((backlog_mib * 1048576 / 45000 + 1))
  filed=$(for ((k = 0; k < collectors; k++)); do
    journalctl --directory="$(col_dir "$k")/store" -q -o cat SYSLOG_IDENTIFIER=filler _HOSTNAME=dev-000
  done | cut -c1-6 | sort -u | wc -l)
  echo "                   (the backlog itself: $sent records of 45,000 bytes sent, $filed filed)"
  [ "$filed" -eq "$sent" ] || failed=1
fi

if wants idle && journal_only; then
  # Strangers holding 2,000 connections to the load balancer that never
  # start TLS, each reopened when a hop drops it.
  python3 -c '
import selectors, socket, sys, time
want, deadline = 2000, time.time() + float(sys.argv[1])
sel, most = selectors.DefaultSelector(), 0
def open_one():
    s = socket.create_connection(("127.0.0.1", 19532))
    s.setblocking(False)
    sel.register(s, selectors.EVENT_READ)
while time.time() < deadline:
    while len(sel.get_map()) < want:
        open_one()
    most = max(most, len(sel.get_map()))
    for key, _ in sel.select(timeout=0.2):
        sel.unregister(key.fileobj)
        key.fileobj.close()
print(most)' 40 >"$work/idle.count" 2>"$work/idle.log" &
  strangers=$!
  started+=("$!")
  sleep 3
  begin_phase
  crash_all
  take_expected
  check "idle strangers" "$(wait_filed 30)" "$(guaranteed idle)"
  wait "$strangers" || true
  echo "                   (the strangers held $(cat "$work/idle.count" 2>/dev/null || echo no) connections open at most)"
  [ "$(cat "$work/idle.count" 2>/dev/null || echo 0)" -ge 2000 ] || failed=1
fi

if wants disk && journal_only; then
  # Every collector's filesystem filled, then what is left of its journal
  # file filled by uploads of large records (random: journal-remote
  # compresses) until journal-remote says it has no space.
  fill() { # fill K
    local dir size said tries=0
    dir=$(col_dir "$1")
    head -c 4G /dev/zero >"$dir/store/filler" 2>/dev/null || true
    # Smaller and smaller records, each its own (the journal keeps a field
    # it has once), until the smallest does not fit either: a crash's
    # record adds little beside the fields the file has.
    for size in 375000 37500 3750 375 30 3; do
      said=$(grep -c 'No space left on device' "$dir/remote.log" || true)
      until [ "$(grep -c 'No space left on device' "$dir/remote.log" || true)" -gt "$said" ]; do
        printf '__REALTIME_TIMESTAMP=%s\n_HOSTNAME=filler\nSYSLOG_IDENTIFIER=filler\nMESSAGE=%s\n\n' \
          "$(date +%s%6N)" "$(head -c "$size" /dev/urandom | base64 -w0)" >"$work/filler.export"
        in_collector "$1" curl -s -m 5 -o /dev/null -X POST -H 'Content-Type: application/vnd.fdo.journal' \
          --data-binary @"$work/filler.export" http://127.0.0.1:19531/upload || true
        tries=$((tries + 1))
        [ "$tries" -lt 5000 ] || { echo "collector $1's disk would not fill: $(tail -n 3 "$dir/remote.log")" >&2; failed=1; return; }
      done
    done
  }
  each_collector fill
  said_before=$(cat "$work"/collector-*/remote.log | grep -c 'No space left on device' || true)
  begin_phase
  crash_all
  take_expected
  sleep "$full_s"
  read_stores "$work/stores"
  while_full=$(of_phase "$work/expected" "$phase_began" "$work/stores" | wc -l)
  said=$(($(cat "$work"/collector-*/remote.log | grep -c 'No space left on device' || true) - said_before))
  for ((k = 0; k < collectors; k++)); do rm -f "$(col_dir "$k")/store/filler"; done
  check "disk full ${full_s} s" "$(wait_filed 30)" "$(guaranteed disk)"
  echo "                   (while full: $while_full filed, and journal-remote said \"No space left on device\" $said times)"
  [ "$said" -gt 0 ] || { echo "journal-remote never said the disk was full" >&2; failed=1; }
fi

if wants revoked && journal_only; then
  revoked=$((n - 1))
  "$root/tools/fleet/make-certs" "$certs" revoke "$(name_of "$revoked")" >/dev/null
  refusals_before=$(tunnel_logs | grep -c 'certificate revoked' || true)
  # A terminator reads the list when it starts, and keeps the connections
  # it has: restarted, it drops them.
  for ((k = 0; k < collectors; k++)); do
    [ "${gone:-}" != "$k" ] || continue
    stop_pid "${col_tunnel[$k]}" TERM || true
    start_tunnel "$k"
  done
  excluded+=("$revoked")
  begin_phase
  crash_all
  (for ((j = 0; j < m; j++)); do crash "$revoked"; done) 2>/dev/null
  sed "s/^/$(name_of "$revoked") /" "$(device_dir "$revoked")/pids" >"$work/revoked-pids"
  : >"$(device_dir "$revoked")/pids"
  take_expected
  check "revoked" "$(wait_filed 30)" "$(guaranteed revoked)"
  sleep $((restart_sec * 2))
  read_stores "$work/stores"
  revoked_filed=$(of_phase "$work/revoked-pids" "$phase_began" "$work/stores" | wc -l)
  refusals=$(($(tunnel_logs | grep -c 'certificate revoked' || true) - refusals_before))
  echo "                   ($(name_of "$revoked") revoked: $m crashes, $revoked_filed filed, refused by stunnel $refusals times)"
  [ "$revoked_filed" -eq 0 ] && [ "$refusals" -gt 0 ] || failed=1
  stop_uploader "$revoked"
fi

if wants gone && journal_only && [ "$collectors" -ge 2 ]; then
  begin_phase
  crash_all &
  crashing=$!
  sleep 0.3
  gone=$((collectors - 1))
  stop_collector "$gone" KILL
  wait "$crashing"
  # And crashes after it: the uploaders it held reach another.
  crash_all
  take_expected
  check "collector $gone gone" "$(wait_filed 40)" "$(guaranteed gone)"
  echo "                   (its store, read with the others': $(journalctl --directory="$(col_dir "$gone")/store" -q -o cat SYSLOG_IDENTIFIER=ssp | wc -l) records)"
fi

if wants forged; then
  # A forger on the fleet's network: its own namespaces and relay, host
  # name dev-000 or dev-001, crashing as a device does, sending with a
  # self-signed certificate, without TLS, and with dev-000's certificate
  # under dev-001's name.
  "$root/tools/fleet/make-certs" "$work/rogue" ca >/dev/null
  "$root/tools/fleet/make-certs" "$work/rogue" device dev-000 >/dev/null
  begin_phase
  heard() { # the collectors' log lines that give the reason
    case $route in journal) tunnel_logs ;; *) cat "$work/collector-0/log" ;; esac |
      grep -Eic "$reason" || true
  }
  forger=$n
  : >"$work/forged-pids"
  for claim in dev-000:rogue dev-000:plain dev-001:stolen; do
    # The certificate it sends with, and whether it sends without TLS.
    forger_key=$certs/dev-000.key forger_cert=$certs/dev-000.pem forger_plain=
    case ${claim#*:} in
    rogue) forger_key=$work/rogue/dev-000.key forger_cert=$work/rogue/dev-000.pem ;;
    plain) forger_plain=1 ;;
    esac
    # Why a collector must turn it away, as its log says.
    case $route:${claim#*:} in
    journal:rogue) reason='certificate verify failed' ;;
    journal:plain) reason='http request' ;;
    rsyslog:rogue) reason='signer not found|not permitted to talk to peer' ;;
    rsyslog:plain) reason='unexpected TLS packet|unexpected length|handshake' ;;
    *:stolen) reason= ;; # filed under the claimed name: both routes' limit
    esac
    # (counted before its relay starts: on the rsyslog route the relay
    # connects, and is turned away, as soon as it runs)
    heard_before=$(heard)
    make_device "$forger" "${claim%:*}"
    start_relay "$forger"
    until_true 20 relay_ready "$forger"
    for ((j = 0; j < m; j++)); do crash "$forger"; done
    dir=$(device_dir "$forger")
    sed "s/^/${claim%:*} /" "$dir/pids" >>"$work/forged-pids.${claim#*:}"
    : >"$dir/pids"
    if [ "$route" = journal ]; then
      in_device "$forger" timeout 30 journalctl --flush >>"$dir/daemon.log" 2>&1 || true
      [ -z "$forger_plain" ] || sed -i 's|^URL=https:|URL=http:|' "$dir/etc/journal-upload.conf.d/fleet.conf"
      upload_service "$forger" "$forger_key" "$forger_cert" "$certs/ca.pem" 2>/dev/null &
      manager[$forger]=$!
      started+=("$!")
    fi
    # The forger must reach a collector and be turned away for the reason
    # it was sent to show (within 20 s); the one with a stolen name is given
    # 4 s to send.
    turned_away() { [ "$(heard)" -gt "$heard_before" ]; }
    if [ -z "$reason" ]; then
      sleep 4
    elif ! until_true 20 turned_away; then
      echo "forged (${claim#*:}): the collector never turned the forger away for its reason" >&2
      failed=1
    fi
    stop_relay "$forger" KILL
    forger=$((forger + 1))
  done
  sleep 2
  read_stores "$work/stores"
  refused_filed=$(cat "$work/forged-pids.rogue" "$work/forged-pids.plain" |
    of_phase /dev/stdin "$phase_began" "$work/stores" | wc -l)
  stolen_filed=$(of_phase "$work/forged-pids.stolen" "$phase_began" "$work/stores" | wc -l)
  # Nothing stored tells the forger's records from dev-001's own: each of
  # them bears a note of the two machines.
  stolen_noted=$(of_phase "$work/forged-pids.stolen" "$phase_began" "$work/stores" | awk '$6 > 1' | wc -l)
  printf '%-18s rogue CA and plain: sent %d, filed %d; another host'"'"'s name: sent %d, filed %d, noted as from 2 machines %d\n' \
    forged "$(cat "$work/forged-pids.rogue" "$work/forged-pids.plain" | wc -l)" "$refused_filed" \
    "$(wc -l <"$work/forged-pids.stolen")" "$stolen_filed" "$stolen_noted"
  [ "$refused_filed" -eq 0 ] || failed=1
  if [ "$route" = journal ]; then
    [ "$stolen_noted" -eq "$stolen_filed" ] && [ "$stolen_filed" -gt 0 ] || failed=1
    # On dev-000: the handler's text written by logger as nobody, and by a
    # copy of logger named as the program, in logger's form and in the
    # handler's (user.info with a pid); then the program linked each of the
    # three ways, crashing for real.
    begin_phase
    dir=$(device_dir 0)
    cp "$(command -v logger)" "$dir/state/$(basename "$program")"
    in_device 0 setpriv --reuid 65534 --regid 65534 --clear-groups \
      logger -t ssp "stack smashing detected: $program terminated()"
    in_device 0 "$dir/state/$(basename "$program")" -t ssp "stack smashing detected: $program terminated()"
    in_device 0 "$dir/state/$(basename "$program")" -p user.info --id -t ssp \
      "stack smashing detected: $program terminated()"
    # And records meant to stop or blind the operator's view: a text over
    # journald's 4,096-byte field limit, and one of escapes and a carriage
    # return before a forged line.
    in_device 0 setpriv --reuid 65534 --regid 65534 --clear-groups \
      logger --size 10000 -t ssp "$(head -c 5000 /dev/zero | tr '\0' x)"
    in_device 0 setpriv --reuid 65534 --regid 65534 --clear-groups \
      logger -t ssp "$(printf 'stack smashing detected: \033[2J\033]0;owned\007/x terminated()\r%s dev-009 1 %s' \
        "$(date -u +%Y-%m-%dT%H:%M:%S.000000Z)" "stack smashing detected: /x terminated()")"
    for linkage in static shared plain; do
      [ -x "$victims/victim-$linkage" ] || { echo "forged: no $victims/victim-$linkage" >&2; failed=1; continue; }
      preload=
      [ "$linkage" != plain ] || preload=$library
      in_device 0 env ${preload:+LD_PRELOAD=$preload} "$victims/victim-$linkage" 2>/dev/null || true
    done
    sleep 3
    read_stores "$work/stores"
    awk -v began="$phase_began" '$2 == "dev-000" && substr($1, 1, 19) >= began' "$work/stores" >"$work/dev-000.records"
    awk '{print $2, $3}' "$work/dev-000.records" >>"$all_expected"
    fakes=$(awk -v t="$text" '$5 != "-" && substr($0, length($0) - length(t) + 1) == t' \
      "$work/dev-000.records" | wc -l)
    real_ok=$(grep -c 'victim-[a-z]* terminated()$' <(awk '$5 == "-"' "$work/dev-000.records") || true)
    printf '%-18s written by logger, and by a copy named %s in two forms: %d of 3 flagged; a real crash linked each of the three ways: %d of 3 filed unflagged\n' \
      "" "$(basename "$program")" "$fakes" "$real_ok"
    [ "$fakes" -eq 3 ] && [ "$real_ok" -eq 3 ] || { failed=1; cat -v "$work/dev-000.records" >&2; }
    views=0
    for view in --summary --json ""; do
      # shellcheck disable=SC2046
      python3 "$crashes_tool" $view $(stores) >"$work/view" 2>>"$work/operator.log" &&
        python3 -c 'import re, sys
shown = open(sys.argv[1], "rb").read().decode("utf-8")
sys.exit(re.search("[\x00-\x09\x0b-\x1f\x7f-\x9f]", shown) is not None)' "$work/view" &&
        grep -q "victim-static" "$work/view" && views=$((views + 1))
    done
    printf '%-18s a 5,000-byte record and one of escapes and a forged line: %d of 3 views whole, nothing raw\n' "" "$views"
    [ "$views" -eq 3 ] || { failed=1; tail -n 5 "$work/operator.log" >&2; }
  fi
fi

# Every phase again, from the stores at the end: a record sent again or
# late shows here. Counted once every phase's records are in, or none has
# come for 60 s: what is missing then is lost.
missing_now() {
  local p sum=0 lost
  read_stores "$work/stores"
  for ((p = 1; p <= phase_number; p++)); do
    [ -n "${phase_names[$p]:-}" ] || continue
    read -r _ _ lost _ <<<"$(counts "$work/expected.$p" "$(cat "$work/began.$p")" "$(phase_end "$p")")"
    sum=$((sum + lost))
  done
  echo "$sum"
}
missing=$(missing_now) last_missing=-1 quiet_since=$(now_ms)
while [ "$missing" -gt 0 ] && [ $(($(now_ms) - quiet_since)) -lt 60000 ]; do
  [ "$missing" -eq "$last_missing" ] || { last_missing=$missing quiet_since=$(now_ms); }
  sleep 1
  missing=$(missing_now)
done
echo "by the end of the run (the same counts, from every store now):"
for ((p = 1; p <= phase_number; p++)); do
  [ -n "${phase_names[$p]:-}" ] || continue
  read -r expected delivered lost dups again wrong <<<"$(counts "$work/expected.$p" "$(cat "$work/began.$p")" "$(phase_end "$p")")"
  printf '  %-16s delivered %4d of %4d, lost %3d, duplicated %3d, sent again %4d, wrong %3d\n' \
    "${phase_names[$p]}" "$delivered" "$expected" "$lost" "$dups" "$again" "$wrong"
  [ "${phase_guaranteed[$p]}" != yes ] ||
    { [ "$lost" -eq 0 ] && [ "$dups" -eq 0 ] && [ "$wrong" -eq 0 ]; } || failed=1
done

# Records of no crash of the run, or under another device's name.
[ -e "$work/forged-pids.stolen" ] && cat "$work/forged-pids.stolen" >>"$all_expected"
strays=$(awk 'NR == FNR { ok[$1 " " $2] = 1; next } !(($2 " " $3) in ok)' \
  <(sort -u "$all_expected") "$work/stores" | wc -l)
echo "records of no crash of the run, or under another host: $strays"
[ "$strays" -eq 0 ] || failed=1
[ ! -s "$work/hung" ] || echo "relays that did not stop within 10 s of SIGTERM, then killed: $(wc -l <"$work/hung")"

# What a device's relay costs: proportional set size and threads of its
# processes, the mean over the devices; and each collector.
pss=0 threads=0 counted=0
for ((i = 0; i < n; i++)); do
  pids=${relay[$i]}
  [ "$route" = journal ] && [ -e "$(device_dir "$i")/uploader.pid" ] && pids="$pids $(cat "$(device_dir "$i")/uploader.pid")"
  for pid in $pids; do
    [ -r "/proc/$pid/smaps_rollup" ] || continue
    pss=$((pss + $(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup")))
    threads=$((threads + $(awk '/^Threads:/ {print $2}' "/proc/$pid/status")))
  done
  counted=$((counted + 1))
done
if [ "$counted" -gt 0 ]; then
  printf 'a device'"'"'s relay: %d KiB proportional set size, %d.%d threads (mean of %d)\n' \
    $((pss / counted)) $((threads / counted)) $((threads * 10 / counted % 10)) "$counted"
fi
echo "wall time $((($(now_ms) - run_started) / 1000)) s (the outage: ${outage} s; lag: from the crashes' end, or the collector's return, to the last record)"
[ -z "${TAVRIN_FLEET_SHOW:-}" ] || {
  cat "$work/haproxy.log" | tail -n 5
  # shellcheck disable=SC2046
  python3 "$crashes_tool" --summary $(stores)
}
exit $failed
