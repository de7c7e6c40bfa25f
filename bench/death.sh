#!/usr/bin/env bash
# Prints the time from detection to death, side by side in one run: a
# fully static stack-protected program linked with our archive, the same
# program with the toolchain's default handler (which sends no record),
# and a floor program that makes only the calls a report cannot do without
# (the lockdown's two, the four writes, getpid, socket, sendmsg, gettid,
# tgkill) against the same live logger and dies as the default does. Each
# stamps the monotonic clock just before its guard is damaged; the timer
# stamps at waitpid, and at the record's arrival at its /dev/log, in a
# mount namespace of its own. Rounds alternate the three; the paired ratios
# are of one round's runs. On the host, then on ARM under qemu-arm.
#
# usage: bench/death.sh [ROUNDS [HOST_BUILD [ARM_BUILD]]]   (default 301 build/host build/armv7a; as root)
set -euo pipefail
. "$(dirname "$0")/../scripts/help.sh"
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-301}
host=${2:-$root/build/host}
arm=${3:-$root/build/armv7a}
here=$root/bench/death
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cc -O2 -Wall -Wextra -Werror -o "$work/timer" "$here/timer.c"
build() { # build CC ARCHIVE PREFIX: the three programs
  local cc=$1 archive=$2 prefix=$3
  "$cc" -O1 -fstack-protector-all -static "$here/victim.c" "$archive" \
    -Wl,-u,__tavrin_progname_preinit -o "$prefix-ours"
  "$cc" -O1 -fstack-protector-all -static "$here/victim.c" -o "$prefix-default"
  "$cc" -O1 -DFLOOR -static "$here/victim.c" -o "$prefix-floor"
}

if [ -f "$host/src/libtavrin-ssp_pic.a" ]; then
  echo "== x86-64 ($host), fully static"
  build cc "$host/src/libtavrin-ssp_pic.a" "$work/x86-64"
  "$work/timer" "$rounds" "$work/x86-64-ours" "$work/x86-64-default" "$work/x86-64-floor"
else
  echo "no host build in $host" >&2
  exit 2
fi
if [ -f "$arm/src/libtavrin-ssp_pic.a" ] && command -v qemu-arm >/dev/null; then
  echo "== armv7-a under qemu-arm ($arm), fully static"
  build arm-linux-gnueabihf-gcc "$arm/src/libtavrin-ssp_pic.a" "$work/armv7-a"
  "$work/timer" "$rounds" -e qemu-arm "$work/armv7-a-ours" "$work/armv7-a-default" \
    "$work/armv7-a-floor"
else
  echo "SKIPPED ARM: no ARM build in $arm, or no qemu-arm"
fi
