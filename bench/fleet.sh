#!/usr/bin/env bash
# A fleet of devices whose crash reports reach one collector through a
# shipped route (examples/fleet/), against the faults of a relay and of the
# collector. Everything runs in a network namespace of its own with only
# loopback: the collector, and N devices, each a mount and UTS namespace of
# its own (host name dev-NNN, its own /dev, /etc/systemd, /var/log and
# state) running the route's relay with the shipped configuration, edited
# only where it says EDIT. A throwaway CA signs the collector's and every
# device's certificate. Each device runs a stack-protected program that
# overflows, M times a phase:
#   collector up        the crashes while the collector runs
#   collector outage    the collector down, the crashes, OUTAGE s later back
#   relay stopped       the collector down, the crashes, every relay stopped
#                       (SIGTERM) and started again, then the collector back
#   relay crashed       the same, the relays killed (SIGKILL)
#   collector killed    the collector killed (SIGKILL) while the crashes'
#                       records are on their way, and started again
#   clock behind        the collector's certificate not yet valid when the
#                       crashes come (as a device whose clock is behind sees
#                       it), valid CLOCK s later
#   forged              a sender whose certificate no fleet CA signed, a
#                       plain sender, and a device whose certificate names
#                       another host: nothing of theirs may be filed
# Each phase prints its records expected, delivered, lost, duplicated
# (records of one crash under different keys, which the operator's command
# cannot drop), sent again (the same key: dropped) and wrong (another host
# or pid, or other text), and the lag. Then the cost per device and the
# run's wall time.
#
# Routes:
#   journal   (recommended) journald keeps the records on the device's disk;
#             systemd-journal-upload sends them over HTTPS with certificates
#             both ways to tools/fleet/tavrin-fleet-collector, which files
#             them under the host its peer's certificate names and answers
#             an upload only once it is filed.
#   rsyslog   rsyslog on the device, a disk queue, TLS with certificates
#             both ways to an rsyslog collector, on port 6514.
# Exit status 1 when a record is lost, duplicated or wrong in a phase the
# route guarantees (the journal route: all of them); 77 when the fleet
# cannot run here (a failure under CI=true).
#
# usage: bench/fleet.sh [--route journal|rsyslog] [N [M]]   (default journal 100 5)
#   TAVRIN_FLEET_OUTAGE   seconds the collector is down (default 6)
#   TAVRIN_FLEET_CLOCK    seconds the collector's certificate is not yet
#                         valid in the clock phase (default 8)
#   TAVRIN_FLEET_PHASES   the phases to run, by their first words (default
#                         all): up outage stopped crashed killed clock forged
#   TAVRIN_FLEET_PROGRAM  the protected program (default: the host build's
#                         examples/overflow)
set -euo pipefail
. "$(dirname "$0")/../scripts/help.sh"
root=$(cd "$(dirname "$0")/.." && pwd)
route=journal
if [ "${1:-}" = --route ]; then
  route=${2:-}
  shift 2 || true
fi
n=${1:-100} m=${2:-5}
outage=${TAVRIN_FLEET_OUTAGE:-6}
clock=${TAVRIN_FLEET_CLOCK:-8}
phases=${TAVRIN_FLEET_PHASES:-up outage stopped crashed killed clock forged}
program=${TAVRIN_FLEET_PROGRAM:-$root/build/host/examples/overflow}
journald=/lib/systemd/systemd-journald
uploader=/lib/systemd/systemd-journal-upload
shipped=$root/examples/fleet/$route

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
    need python3 python3 ;;
  rsyslog)
    need rsyslogd rsyslog
    compgen -G '/usr/lib/*/rsyslog/lmnsd_gtls.so' >/dev/null ||
      skip "rsyslog's TLS driver is not installed (Debian: rsyslog-gnutls)" ;;
  *) echo "fleet.sh: --route $route: not journal or rsyslog" >&2; exit 2 ;;
  esac
  [[ $n =~ ^[0-9]+$ && $m =~ ^[0-9]+$ && $n -ge 2 && $n -le 9999 && $m -ge 1 ]] ||
    { echo "fleet.sh: N must be 2 to 9999 and M at least 1 (see --help)" >&2; exit 2; }
  [ -x "$program" ] || skip "no program at $program (build the host tree first)"
  need certtool gnutls-bin
  need ip iproute2
  [ "$(id -u)" = 0 ] || skip "making the devices' namespaces needs root"
  unshare -n -m true 2>/dev/null || skip "no network and mount namespace can be made here"
  exec unshare -n -m env TAVRIN_FLEET_INSIDE=1 "$0" --route "$route" "$n" "$m"
fi

# Inside the fleet's own namespaces: only lo, and mounts nobody else sees.
mount --make-rprivate /
ip link set lo up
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
}
trap 'stop_all 2>/dev/null; [ -n "${TAVRIN_FLEET_KEEP:-}" ] || rm -rf "$work"; true' EXIT

now_ms() { date +%s%3N; }

# until_true SECONDS COMMAND...: runs COMMAND every 20 ms until it succeeds;
# false if it has not by then.
until_true() {
  local deadline=$(($(now_ms) + $1 * 1000))
  shift
  until "$@"; do
    [ "$(now_ms)" -lt "$deadline" ] || return 1
    sleep 0.02
  done
}

name_of() { printf 'dev-%03d' "$1"; }
lines_of() { if [ -e "$1" ]; then wc -l <"$1"; else echo 0; fi; }

# The certificates: the CA, the collector's, one for each device, and for
# the clock phase a collector's certificate valid only from later on.
certs=$work/certs
"$root/tools/fleet/make-certs" "$certs" ca
"$root/tools/fleet/make-certs" "$certs" collector collector.example
for ((i = 0; i < n; i++)); do "$root/tools/fleet/make-certs" "$certs" device "$(name_of "$i")"; done

# ---- the collector

store=$work/store # where the collector files the records
collector_pid=""
collector_cert=$certs
case $route in
journal) port=19532 ;;
rsyslog) port=6514 ;;
esac

start_collector() {
  mkdir -p "$store" "$work/collector"
  case $route in
  journal)
    python3 "$root/tools/fleet/tavrin-fleet-collector" --listen "127.0.0.1:$port" \
      --key "$collector_cert/collector.example.key" \
      --cert "$collector_cert/collector.example.pem" \
      --trust "$certs/ca.pem" --store "$store" >>"$work/collector/log" 2>&1 &
    ;;
  rsyslog)
    sed -e "s|port=\"6514\"|port=\"$port\"|" \
      -e "s|/var/log/fleet|$store|" \
      -e "s|/etc/tavrin-fleet/collector.key|$collector_cert/collector.example.key|" \
      -e "s|/etc/tavrin-fleet/collector.pem|$collector_cert/collector.example.pem|" \
      -e "s|/etc/tavrin-fleet/ca.pem|$certs/ca.pem|" \
      "$shipped/collector.conf" >"$work/collector/rsyslog.conf"
    echo "global(workDirectory=\"$work/collector\")" >>"$work/collector/rsyslog.conf"
    rsyslogd -n -f "$work/collector/rsyslog.conf" -i "$work/collector/pid" \
      >>"$work/collector/log" 2>&1 &
    ;;
  esac
  collector_pid=$!
  started+=("$collector_pid")
  until_true 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null ||
    { echo "the collector did not start: $(tail -5 "$work/collector/log")" >&2; exit 1; }
}
stop_collector() { # stop_collector [SIGNAL]
  kill "-${1:-TERM}" "$collector_pid"
  wait "$collector_pid" 2>/dev/null || true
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
restart_sec=$(sed -n 's/^RestartSec=\([0-9]*\)s$/\1/p' \
  "$root/examples/fleet/journal/device/systemd-journal-upload.service.d/fleet.conf")

make_device() { # make_device INDEX [HOST_NAME]
  local name dir
  name=${2:-$(name_of "$1")}
  dir=$work/$(name_of "$1")
  mkdir -p "$dir/dev" "$dir/etc" "$dir/log" "$dir/state" "$dir/run"
  for node in null zero urandom random; do : >"$dir/dev/$node"; done
  echo "127.0.0.1 collector.example" >"$dir/hosts"
  printf '%08x%024x\n' $((0x7a000000 + $1)) "$1" >"$dir/machine-id"
  case $route in
  journal)
    cp -r "$shipped/device/journald.conf.d" "$dir/etc/"
    cp "$shipped/device/journal-upload.conf" "$dir/etc/"
    sed -i "s|^URL=https://collector.example:19532$|URL=https://collector.example:$port|" \
      "$dir/etc/journal-upload.conf"
    ln -sf /run/systemd/journal/dev-log "$dir/dev/log" ;;
  rsyslog)
    sed -e "s|workDirectory=\"/var/spool/rsyslog\"|workDirectory=\"$dir/state\"|" \
      -e "s|port=\"6514\"|port=\"$port\"|" \
      -e "s|/etc/tavrin-fleet/device.key|${forger_key:-$certs/$(name_of "$1").key}|" \
      -e "s|/etc/tavrin-fleet/device.pem|${forger_cert:-$certs/$(name_of "$1").pem}|" \
      -e "s|/etc/tavrin-fleet/ca.pem|$certs/ca.pem|" \
      "$shipped/device.conf" >"$dir/rsyslog.conf"
    # A plain sender: the same, without TLS.
    [ -z "${forger_plain:-}" ] || sed -i 's/StreamDriverMode="1"/StreamDriverMode="0"/' "$dir/rsyslog.conf" ;;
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
    in_device "$i" journalctl --flush >>"$(device_dir "$i")/daemon.log" 2>&1 &
    flushes+=($!)
  done
  wait "${flushes[@]}"
  for ((i = 0; i < n; i++)); do
    # (its stderr: bash's word on an uploader killed under it)
    upload_service "$i" 2>/dev/null &
    manager[$i]=$!
    started+=("$!")
  done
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
    sleep "$restart_sec"
  done
}

stop_relay() { # stop_relay INDEX SIGNAL
  local dir
  dir=$(device_dir "$1")
  if [ "$route" = journal ]; then
    kill "${manager[$1]}" 2>/dev/null || true
    wait "${manager[$1]}" 2>/dev/null || true
    kill "-$2" "$(cat "$dir/uploader.pid")" 2>/dev/null || true
  fi
  kill "-$2" "${relay[$1]}" 2>/dev/null || true
  wait "${relay[$1]}" 2>/dev/null || true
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

# crash INDEX: the program overflows on the device, once; its pid goes to
# the phase's list.
crash() {
  local dir
  dir=$(device_dir "$1")
  in_device "$1" sh -c 'echo $$ >>"$1/pids"; exec "$2" "a name much too long for eight bytes"' \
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

# ---- counting
#
# crashes.log: TIME HOST PID TEXT, a line each. A crash's key is its host
# and pid; a record sent again has the same time stamp too.
text="stack smashing detected: $program terminated()"
all_expected=$work/all-expected
: >"$all_expected"
# The phase's crashes, from the devices' pid files. Pids come round again in
# a long run, so a record counts for the phase only if it was stamped after
# the phase began (UTC, to the second).
phase_began=""
begin_phase() { phase_began=$(date -u +%Y-%m-%dT%H:%M:%S); }
take_expected() {
  local i name
  : >"$work/expected"
  for ((i = 0; i < n; i++)); do
    name=$(name_of "$i")
    [ -e "$work/$name/pids" ] && sed "s/^/$name /" "$work/$name/pids" >>"$work/expected"
    : >"$work/$name/pids"
  done
  sort -o "$work/expected" "$work/expected"
  cat "$work/expected" >>"$all_expected"
}
filed_of_phase() { # the lines of crashes.log for this phase's crashes
  [ -e "$store/crashes.log" ] || return 0
  awk -v began="$phase_began" 'NR == FNR { want[$1 " " $2] = 1; next }
    ($2 " " $3) in want && substr($1, 1, 19) >= began' \
    "$work/expected" "$store/crashes.log"
}
filed_count() { filed_of_phase | awk '{print $2, $3}' | sort -u | wc -l; }

failed=0
check() { # check PHASE LAG_MS GUARANTEED
  local phase=$1 lag=$2 expected delivered lost dups again wrong
  filed_of_phase >"$work/filed"
  expected=$(wc -l <"$work/expected")
  delivered=$(awk '{print $2, $3}' "$work/filed" | sort -u | wc -l)
  lost=$((expected - delivered))
  again=$(($(wc -l <"$work/filed") - $(awk '{print $1, $2, $3}' "$work/filed" | sort -u | wc -l)))
  dups=$(($(awk '{print $1, $2, $3}' "$work/filed" | sort -u | wc -l) - delivered))
  wrong=$(awk -v text="$text" '{ t = $0; sub(/^[^ ]+ [^ ]+ [^ ]+ /, "", t) } t != text' \
    "$work/filed" | wc -l)
  printf '%-18s expected %4d, delivered %4d, lost %3d, duplicated %3d, sent again %4d, wrong %3d; lag %6d ms%s\n' \
    "$phase" "$expected" "$delivered" "$lost" "$dups" "$again" "$wrong" "$lag" \
    "$([ "$3" = yes ] || echo ' (not guaranteed)')"
  if [ "$3" = yes ] && { [ "$lost" -ne 0 ] || [ "$dups" -ne 0 ] || [ "$wrong" -ne 0 ]; }; then
    failed=1
  fi
}
guaranteed() { # guaranteed PHASE: whether the route promises it
  case $route:$1 in
  journal:*) echo yes ;;
  rsyslog:up | rsyslog:outage | rsyslog:clock) echo yes ;;
  *) echo no ;;
  esac
}
wants() { [[ " $phases " == *" $1 "* ]]; }

# wait_filed QUIET_S: until every record of the phase is filed, or none
# more has been for QUIET_S seconds, then a little longer for a late
# duplicate; prints the lag from now to the last record filed.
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
    sleep 0.1
  done
  echo $((last_ms - from))
  sleep 1
}

# ---- the run

echo "fleet ($route route): $n devices, $m crashes each a phase, collector at 127.0.0.1:$port in a network namespace of its own"
start_collector
for ((i = 0; i < n; i++)); do make_device "$i"; done
for ((i = 0; i < n; i++)); do start_relay "$i"; done
all_ready
start_uploaders

if wants up; then
  begin_phase
  crash_all
  take_expected
  check "collector up" "$(wait_filed 30)" "$(guaranteed up)"
fi

if wants outage; then
  stop_collector
  begin_phase
  crash_all
  take_expected
  sleep "$outage"
  start_collector
  check "collector outage" "$(wait_filed 30)" "$(guaranteed outage)"
fi

for fault in stopped:TERM crashed:KILL; do
  wants "${fault%:*}" || continue
  stop_collector
  begin_phase
  crash_all
  take_expected
  for ((i = 0; i < n; i++)); do stop_relay "$i" "${fault#*:}"; done
  for ((i = 0; i < n; i++)); do start_relay "$i"; done
  all_ready
  start_uploaders
  start_collector
  check "relay ${fault%:*}" "$(wait_filed 30)" "$(guaranteed "${fault%:*}")"
done

if wants killed; then
  begin_phase
  crash_all &
  crashing=$!
  sleep 0.3
  stop_collector KILL
  wait "$crashing"
  take_expected
  start_collector
  check "collector killed" "$(wait_filed 30)" "$(guaranteed killed)"
fi

if wants clock; then
  # The same CA; the collector's certificate valid from CLOCK s on.
  mkdir -p "$work/certs-later"
  cp "$certs/ca.pem" "$certs/ca.key" "$work/certs-later/"
  "$root/tools/fleet/make-certs" "$work/certs-later" collector collector.example 397 "$clock"
  stop_collector
  collector_cert=$work/certs-later
  start_collector
  begin_phase
  crash_all
  take_expected
  check "clock behind" "$(wait_filed $((clock + 30)))" "$(guaranteed clock)"
  collector_cert=$certs
fi

if wants forged; then
  # A forger on the fleet's network: its own namespaces and relay, host
  # name dev-000 or dev-001, crashing as a device does, sending with a
  # self-signed certificate, without TLS, and with dev-000's certificate
  # under dev-001's name.
  "$root/tools/fleet/make-certs" "$work/rogue" ca
  "$root/tools/fleet/make-certs" "$work/rogue" device dev-000
  refused_before=$(lines_of "$store/refused.log")
  forger=$n
  : >"$work/forged-pids"
  for claim in dev-000:rogue dev-000:plain dev-001:stolen; do
    # The certificate it sends with, and whether it sends without TLS.
    forger_key=$certs/dev-000.key forger_cert=$certs/dev-000.pem forger_plain=
    case ${claim#*:} in
    rogue) forger_key=$work/rogue/dev-000.key forger_cert=$work/rogue/dev-000.pem ;;
    plain) forger_plain=1 ;;
    esac
    make_device "$forger" "${claim%:*}"
    start_relay "$forger"
    until_true 20 relay_ready "$forger"
    for ((j = 0; j < m; j++)); do crash "$forger"; done
    dir=$(device_dir "$forger")
    sed "s/^/${claim%:*} /" "$dir/pids" >>"$work/forged-pids"
    : >"$dir/pids"
    if [ "$route" = journal ]; then
      in_device "$forger" journalctl --flush >>"$dir/daemon.log" 2>&1
      [ -z "$forger_plain" ] || sed -i 's|^URL=https:|URL=http:|' "$dir/etc/journal-upload.conf"
      upload_service "$forger" "$forger_key" "$forger_cert" "$certs/ca.pem" 2>/dev/null &
      manager[$forger]=$!
      started+=("$!")
    fi
    heard_before=$(lines_of "$work/collector/log")
    sleep 4
    stop_relay "$forger" KILL
    # The forger must have reached the collector and been turned away for
    # the reason it was sent to show.
    case $route:${claim#*:} in
    journal:rogue) reason='CERTIFICATE_VERIFY_FAILED' ;;
    journal:plain) reason='HTTP_REQUEST' ;;
    journal:stolen) reason='^dev-000: [0-9]+ filed, [1-9][0-9]* refused' ;;
    rsyslog:rogue) reason='signer not found|not permitted to talk to peer' ;;
    rsyslog:plain) reason='unexpected TLS packet|unexpected length|handshake' ;;
    rsyslog:stolen) reason=. ;; # filed under the claimed name: this route's limit
    esac
    if ! tail -n +$((heard_before + 1)) "$work/collector/log" | grep -Eq "$reason"; then
      echo "forged (${claim#*:}): the collector never turned the forger away for its reason" >&2
      failed=1
    fi
    forger=$((forger + 1))
  done
  forged_filed=0
  if [ -e "$store/crashes.log" ]; then
    forged_filed=$(awk 'NR == FNR { bad[$1 " " $2] = 1; next } ($2 " " $3) in bad' \
      "$work/forged-pids" "$store/crashes.log" | wc -l)
  fi
  refused=$(($(lines_of "$store/refused.log") - refused_before))
  printf '%-18s sent %d (rogue CA, plain, another host'"'"'s name), filed %d, refused as another host'"'"'s %d\n' \
    forged "$(wc -l <"$work/forged-pids")" "$forged_filed" "$refused"
  if [ "$route" = journal ]; then
    [ "$forged_filed" -eq 0 ] && [ "$refused" -ge "$m" ] || failed=1
  else
    # Only the record under another host's name may get through.
    [ "$forged_filed" -le "$m" ] || failed=1
  fi
fi

# Records of no crash of the run, or under another device's name.
if [ -e "$store/crashes.log" ]; then
  # (the rsyslog route files a forger's record under the name it claims)
  [ "$route" = rsyslog ] && [ -e "$work/forged-pids" ] && cat "$work/forged-pids" >>"$all_expected"
  strays=$(awk 'NR == FNR { ok[$1 " " $2] = 1; next } !(($2 " " $3) in ok)' \
    <(sort -u "$all_expected") "$store/crashes.log" | wc -l)
  echo "records of no crash of the run, or under another host: $strays"
  [ "$strays" -eq 0 ] || failed=1
fi

# What a device's relay costs: proportional set size and threads of its
# processes, the mean over the devices.
pss=0 threads=0 counted=0
for ((i = 0; i < n; i++)); do
  pids=${relay[$i]}
  [ "$route" = journal ] && pids="$pids $(cat "$(device_dir "$i")/uploader.pid")"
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
  sort "$work/collector/log" | uniq -c | sort -rn | head -n 8
  python3 "$root/tools/fleet/tavrin-fleet-crashes" --summary "$store"
  head -n 3 "$store/crashes.log"
}
exit $failed
