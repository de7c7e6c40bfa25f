#!/usr/bin/env bash
# Prints how often the report reaches a busy logger, and how long a stalled
# one holds the process up. Each run is a stack-protected program (linked
# with our archive) in the probe's sandbox: a real rsyslogd at its /dev/log
# kept busy by K processes sending as fast as it reads, K = 1, 4 and 16,
# first on an idle machine, then with every CPU kept busy; then a logger
# whose queue is full and never read, against one that reads.
#
# usage: bench/delivery.sh [RUNS [HOST_BUILD]]   (default 100 build/host)
set -euo pipefail
. "$(dirname "$0")/../scripts/help.sh"
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-100}
host=${2:-$root/build/host}
probe=$host/tools/probe/tavrin-ssp-probe
victim=$host/tests/e2e/victim-static
[ -x "$probe" ] && [ -x "$victim" ] || {
  echo "build the host tree first: cmake --preset host && cmake --build --preset host" >&2
  exit 2
}
command -v rsyslogd >/dev/null || {
  echo "rsyslogd is not installed (Debian: apt-get install rsyslog)" >&2
  exit 2
}

hogs=()
stop_hogs() {
  [ ${#hogs[@]} -eq 0 ] || kill "${hogs[@]}" 2>/dev/null || true
  hogs=()
}
trap stop_hogs EXIT

delivered() { # delivered K: how many of the runs left their record
  local k=$1 count=0 i
  for ((i = 0; i < runs; i++)); do
    if "$probe" --logger rsyslog --flood "$k" "$victim" smash |
      grep -q '^  <14>ssp\[[0-9]*\]: stack smashing detected: '; then
      count=$((count + 1))
    fi
  done
  echo "$count"
}

table() { # table LABEL
  printf '%-28s' "$1"
  for k in 1 4 16; do
    local n
    n=$(delivered "$k")
    printf '  K=%-2d %3d/%d (%d %%)' "$k" "$n" "$runs" $((100 * n / runs))
  done
  echo
}

echo "== records delivered to a flooded rsyslogd ($runs runs each)"
table "idle machine"
for ((i = 0; i < $(nproc); i++)); do
  (while :; do :; done) &
  hogs+=($!)
done
table "every CPU busy ($(nproc) hogs)"
stop_hogs

# spread LABEL LOGGER: the median and the longest of 20 runs' times.
spread() {
  local i sorted
  sorted=$(for ((i = 0; i < 20; i++)); do
    "$probe" --logger "$2" "$victim" smash |
      sed -n 's/^time from start to end: \([0-9]*\) ms$/\1/p'
  done | sort -n)
  printf '%-28s median %s ms, longest %s ms\n' "$1" \
    "$(sed -n 11p <<<"$sorted")" "$(tail -n 1 <<<"$sorted")"
}
echo "== from start to death (20 runs each; the program's own start included)"
spread "a logger that reads" datagram
spread "a stalled logger" stalled
