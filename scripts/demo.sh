#!/usr/bin/env bash
# Builds the library and runs a small stack-protected program with an
# argument too long for its buffer, under the probe: the line on standard
# error, the record in a private system log, and the death by SIGABRT.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset host >/dev/null
cmake --build --preset host --target overflow tavrin-ssp-probe -j "$(nproc)" >/dev/null
echo "\$ tavrin-ssp-probe examples/overflow 'a name much too long for eight bytes'"
build/host/tools/probe/tavrin-ssp-probe build/host/examples/overflow \
  'a name much too long for eight bytes'
