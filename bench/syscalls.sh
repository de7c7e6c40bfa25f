#!/usr/bin/env bash
# Prints the system calls a stack-protected program makes from the moment
# the handler takes over (its SIG_BLOCK of every signal but SIGABRT) to its
# death, on the host under strace and on ARM under qemu-arm -strace, each
# run inside the probe's private /dev. Also counts files opened and memory
# mapped on that path.
#
# usage: bench/syscalls.sh [HOST_BUILD [ARM_BUILD]]   (default build/host build/armv7a)
set -euo pipefail
. "$(dirname "$0")/../scripts/help.sh"
root=$(cd "$(dirname "$0")/.." && pwd)
host=${1:-$root/build/host}
arm=${2:-$root/build/armv7a}
probe=$host/tools/probe/tavrin-ssp-probe
log=$(mktemp)
trap 'rm -f "$log"' EXIT

# The failure path's lines of a trace: from the SIG_BLOCK just before the
# handler resets SIGABRT (SIGIOT to qemu), less signal deliveries and the end.
failure_path() {
  local reset
  reset=$(grep -nE 'rt_sigaction\((SIGABRT|SIGIOT)' "$1" | head -n 1 | cut -d: -f1)
  [ -n "$reset" ] || return 0
  # strace -f names the thread of each call: keep the detecting thread's.
  local thread
  thread=$(sed -n "${reset}p" "$1" | grep -oE '^[0-9]+ ' || true)
  tail -n +"$((reset - 1))" "$1" | grep -E "^${thread}" |
    grep -vE -- '^[0-9]+ +(---|\+\+\+|<\.\.\.)|^--- |^\+\+\+ ' | sed 's/^[0-9]* *//'
}

summary() { # summary LABEL TRACE
  local calls
  calls=$(failure_path "$2")
  echo "-- $1: $(grep -c . <<<"$calls") system calls from detection to death"
  sed 's/^/   /' <<<"$calls"
  echo "   files opened: $(grep -oE '^open(at)?\([^)]*' <<<"$calls" | grep -oE '"[^"]*"' | tr '\n' ' ' || true)"
  echo "   memory mapped or moved: $(grep -cE '^(mmap|mmap2|munmap|mremap|brk|mprotect)\(' <<<"$calls" || true)"
}

if [ -x "$probe" ]; then
  echo "== x86-64, strace"
  for mode in "smash" "worker" "smash --logger none" "smash --logger stalled"; do
    set -- $mode
    victim_mode=$1
    shift
    "$probe" "$@" -- strace -f -qq -o "$log" "$host/tests/e2e/victim-static" "$victim_mode" >/dev/null
    summary "victim $victim_mode${1:+ (logger: $2)}" "$log"
  done
fi

qemu=$(command -v qemu-arm || true)
if [ -x "$probe" ] && [ -n "$qemu" ] && [ -x "$arm/tests/e2e/victim-static" ]; then
  echo "== armv7-a, qemu-arm -strace"
  for mode in "smash" "worker" "smash --logger none" "smash --logger stalled"; do
    set -- $mode
    victim_mode=$1
    shift
    "$probe" "$@" -- "$qemu" -L /usr/arm-linux-gnueabihf -strace -D "$log" \
      "$arm/tests/e2e/victim-static" "$victim_mode" >/dev/null
    summary "victim $victim_mode${1:+ (logger: $2)}" "$log"
  done
fi
