#!/usr/bin/env bash
# The whole test suite: the host build, then the ARMv7-A build under
# qemu-arm where the cross compiler and qemu-arm are installed. Under CI=true
# a missing ARM toolchain is a failure, not a skip.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

echo "== host (x86-64)"
cmake --preset host
cmake --build --preset host -j "$jobs"
ctest --preset host -j "$jobs"

echo "== armv7-a (Cortex-A9), under qemu-arm"
missing=""
command -v arm-linux-gnueabihf-g++ >/dev/null || missing="$missing g++-arm-linux-gnueabihf"
command -v qemu-arm >/dev/null || missing="$missing qemu-user"
if [ -n "$missing" ]; then
  if [ "${CI:-}" = true ]; then
    echo "the ARM leg cannot run: missing$missing" >&2
    exit 1
  fi
  echo "SKIPPED the ARM leg: install$missing to run it"
else
  cmake --preset armv7a
  cmake --build --preset armv7a -j "$jobs"
  ctest --preset armv7a -j "$jobs"
fi
