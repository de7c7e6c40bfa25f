#!/usr/bin/env bash
# Prints how much stack must be left when the damage is found for the
# failure path to finish (the report, then death by SIGABRT rather than
# SIGSEGV on the guard page), C library frames included. The test program
# calls its failing function on a thread with a chosen number of bytes
# above the stack's guard page; this searches for the least that works,
# for our handler linked each way and for the toolchain's default one, on
# the host and on ARM under qemu-arm, each run inside the probe's sandbox.
# Then the same for the least alternate signal stack on which a signal
# handler's damage is reported (the kernel's signal frame included; the
# kernel and qemu-arm refuse stacks below 2 KiB), and that least stack
# again for a program under a seccomp filter, on the host.
#
# usage: bench/stack-left.sh [HOST_BUILD [ARM_BUILD]]   (default build/host build/armv7a)
set -euo pipefail
. "$(dirname "$0")/../scripts/help.sh"
root=$(cd "$(dirname "$0")/.." && pwd)
host=${1:-$root/build/host}
arm=${2:-$root/build/armv7a}
probe=$host/tools/probe/tavrin-ssp-probe

# least COMMAND...: the least N (to 8 bytes) for which COMMAND N dies by
# SIGABRT.
least() {
  local low=0 high=16384 middle
  if ! "$@" "$high" | grep -q "^end: killed by SIGABRT"; then
    echo "more than $high"
    return
  fi
  while [ $((high - low)) -gt 8 ]; do
    middle=$(((low + high) / 2))
    if "$@" "$middle" | grep -q "^end: killed by SIGABRT"; then
      high=$middle
    else
      low=$middle
    fi
  done
  echo "$high"
}

report() { # report LABEL BUILD_DIR "MODE WORDS" [EMULATOR...]
  local label=$1 build=$2 mode
  read -r -a mode <<<"$3"
  shift 3
  local e2e=$build/tests/e2e library
  library=$(ls "$build"/src/libtavrin-ssp.so.? | head -n 1)
  echo "== $label"
  printf '%-44s %s\n' "our archive, fully static program" \
    "$(least "$probe" -- "$@" "$e2e/static-victim-ours" "${mode[@]}")"
  printf '%-44s %s\n' "the default handler, fully static program" \
    "$(least "$probe" -- "$@" "$e2e/static-victim-default" "${mode[@]}")"
  for bind in now lazy; do
    local env=()
    [ $bind = now ] && env=(--env LD_BIND_NOW=1)
    printf '%-44s %s\n' "our archive, bound $bind" \
      "$(least "$probe" "${env[@]}" -- "$@" "$e2e/victim-static" "${mode[@]}")"
    printf '%-44s %s\n' "our shared library, bound $bind" \
      "$(least "$probe" "${env[@]}" -- "$@" "$e2e/victim-shared" "${mode[@]}")"
    printf '%-44s %s\n' "our library preloaded, bound $bind" \
      "$(least "$probe" "${env[@]}" --env "LD_PRELOAD=$library" -- "$@" \
        "$e2e/victim-plain" "${mode[@]}")"
    printf '%-44s %s\n' "the toolchain's default handler, bound $bind" \
      "$(least "$probe" "${env[@]}" -- "$@" "$e2e/victim-plain" "${mode[@]}")"
  done
}

[ -x "$probe" ] || {
  echo "build the host tree first: cmake --preset host && cmake --build --preset host" >&2
  exit 2
}
arm_ok=false
[ -d "$arm/tests/e2e" ] && command -v qemu-arm >/dev/null && arm_ok=true
for mode in stack-left alternate-stack; do
  if [ $mode = stack-left ]; then
    echo "bytes of stack left above the guard page when the failing function is called"
  else
    echo "bytes of alternate signal stack on which a signal handler's damage is reported"
  fi
  report "x86-64 ($host)" "$host" $mode
  if $arm_ok; then
    report "armv7-a under qemu-arm ($arm)" "$arm" $mode qemu-arm -L /usr/arm-linux-gnueabihf
  fi
done
# Under a seccomp filter (one that meets only a call the report never
# makes) the record is sent from a child; qemu-user refuses filters.
echo "bytes of alternate signal stack, the program under a seccomp filter"
report "x86-64 ($host)" "$host" "seccomp errno tkill 1 alternate-stack"
