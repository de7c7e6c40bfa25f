#!/usr/bin/env bash
# Builds the library and runs a small stack-protected program with an
# argument too long for its buffer, under the probe: the line on standard
# error, the record in a private system log, and the death by SIGABRT.
# Needs CMake and a C++ compiler alone (no GoogleTest: it builds no test).
#
# usage: scripts/demo.sh            JOBS=N sets the build jobs (default: every CPU)
set -euo pipefail
. "$(dirname "$0")/help.sh"
cd "$(dirname "$0")/.."
cmake -S . -B build/demo -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/demo --target overflow tavrin-ssp-probe -j "${JOBS:-$(nproc)}" >/dev/null
# The command shown is the command run.
echo "\$ build/demo/tools/probe/tavrin-ssp-probe --check build/demo/examples/overflow 'a name much too long for eight bytes'"
build/demo/tools/probe/tavrin-ssp-probe --check build/demo/examples/overflow \
  'a name much too long for eight bytes'
