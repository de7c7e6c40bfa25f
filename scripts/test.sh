#!/usr/bin/env bash
# The whole test suite: the host build, then the ARMv7-A build under
# qemu-arm where the cross compiler and qemu-arm are installed, the emulated
# board included where qemu-system-arm is. Under CI=true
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
  # The board test skips itself (CTest shows it as skipped) and says why.
  if ! command -v qemu-system-arm >/dev/null || ! command -v cpio >/dev/null; then
    echo "SKIPPED the board: install qemu-system-arm and cpio to run it"
  fi
fi
