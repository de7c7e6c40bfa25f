#!/usr/bin/env bash
# Prints the time from detection to death, side by side in one run: a
# stack-protected program linked with our archive, the same program with
# the toolchain's default handler (which sends no record), and two floor
# programs against the same live logger that die as the default does: the
# direct floor makes only the eleven calls a report cannot do without (the
# lockdown's two, the four writes, getpid, socket, sendmsg, gettid,
# tgkill), each a direct system call, the record formatted by hand; the
# guarded floor adds the calls a description of standard error's own and a
# bounded send would make (fstat, prctl, the open of /proc/self/fd/2 and
# its close, setsockopt), to show where the time goes. Each stamps the
# monotonic clock just before its guard is damaged; the timer stamps at
# waitpid, and at the record's arrival at its /dev/log, in a mount
# namespace of its own; standard error is a pipe the timer reads. Rounds
# alternate the four; the paired ratios are of one round's runs. Fully
# static, then dynamically linked (with the shared library, bound at
# start; the floors load it too), on the host; then static on ARM under qemu-arm, whose figures
# compare handlers within one run, not Cortex-A9 time.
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
build() { # build CC ARCHIVE PREFIX [LINK...]: the four programs, static
  local cc=$1 archive=$2 prefix=$3
  "$cc" -O1 -fstack-protector-all -static "$here/victim.c" "$archive" \
    -Wl,-u,__tavrin_progname_preinit -o "$prefix-ours"
  "$cc" -O1 -fstack-protector-all -static "$here/victim.c" -o "$prefix-default"
  "$cc" -O1 -DFLOOR -static "$here/victim.c" -o "$prefix-direct-floor"
  "$cc" -O1 -DFLOOR -DGUARDED -static "$here/victim.c" -o "$prefix-guarded-floor"
}
# The dynamic floors load the shared library too, unused: a library in the
# process costs its teardown at the end (about 16 us here), whatever the
# handler does, and the floors show the handler's own path.
build_dynamic() { # build_dynamic CC LIBRARY_DIR PREFIX: the four, dynamic
  local cc=$1 lib=$2 prefix=$3
  local ours=(-L"$lib" -Wl,--no-as-needed -ltavrin-ssp -Wl,-rpath,"$lib" -Wl,-z,now)
  "$cc" -O1 -fstack-protector-all "$here/victim.c" "${ours[@]}" -o "$prefix-ours"
  "$cc" -O1 -fstack-protector-all -Wl,-z,now "$here/victim.c" -o "$prefix-default"
  "$cc" -O1 -DFLOOR "$here/victim.c" "${ours[@]}" -o "$prefix-direct-floor"
  "$cc" -O1 -DFLOOR -DGUARDED "$here/victim.c" "${ours[@]}" -o "$prefix-guarded-floor"
}
four() { echo "$1-ours" "$1-default" "$1-direct-floor" "$1-guarded-floor"; }

if [ -f "$host/src/libtavrin-ssp_pic.a" ]; then
  echo "== x86-64 ($host), fully static"
  build cc "$host/src/libtavrin-ssp_pic.a" "$work/x86-64"
  # shellcheck disable=SC2046
  "$work/timer" "$rounds" $(four "$work/x86-64")
  echo "== x86-64 ($host), dynamic, the shared library"
  build_dynamic cc "$host/src" "$work/x86-64-dynamic"
  # shellcheck disable=SC2046
  "$work/timer" "$rounds" $(four "$work/x86-64-dynamic")
else
  echo "no host build in $host" >&2
  exit 2
fi
if [ -f "$arm/src/libtavrin-ssp_pic.a" ] && command -v qemu-arm >/dev/null; then
  echo "== armv7-a under qemu-arm ($arm), fully static"
  build arm-linux-gnueabihf-gcc "$arm/src/libtavrin-ssp_pic.a" "$work/armv7-a"
  # shellcheck disable=SC2046
  "$work/timer" "$rounds" -e qemu-arm $(four "$work/armv7-a")
else
  echo "SKIPPED ARM: no ARM build in $arm, or no qemu-arm"
fi
