#!/usr/bin/env bash
# Line and branch coverage of src/ by the host suite (unit, end-to-end and
# formatter tests), from a build of its own (build/coverage, GCC --coverage;
# the object audit does not apply to it), reported by gcovr. The test
# programs write the counters just before the handler's SIGABRT ends them
# (tests/e2e/coverage_hook.c): those of the program itself, so the archive
# linkage is what counts the library (every case runs it); a shared
# library keeps counters of its own, which that hook cannot reach.
#
# usage: scripts/coverage.sh      (an HTML report too: build/coverage/coverage.html)
set -euo pipefail
. "$(dirname "$0")/help.sh"
cd "$(dirname "$0")/.."
command -v gcovr >/dev/null || {
  echo "coverage.sh: gcovr is not installed (Debian: apt-get install gcovr)" >&2
  exit 1
}
build=build/coverage
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DTAVRIN_COVERAGE=ON >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" >/dev/null
find "$build" -name '*.gcda' -delete
# Left out: what the counters themselves change (the stack the failure path
# takes, the heap the dump uses, the cores, the files it opens and closes,
# which a seccomp filter meets, the symbols it binds lazily, the programs
# whose counters are written twice, from a second process or a thread that
# outlives the first dump) and the clang-built programs.
ctest --test-dir "$build" -j "${JOBS:-$(nproc)}" -L 'unit|e2e|fuzz' \
  -E 'CoreDump|AlternateStack|NeverUsesTheHeap|ClangBuilt|SeccompFilter|NothingIsBound|SignalWaiting|FirstOfAPid' \
  >"$build/ctest.log" 2>&1 ||
  { tail -n 20 "$build/ctest.log"; echo "coverage.sh: the tests failed" >&2; exit 1; }
gcovr --root . --filter 'src/' --object-directory "$build" \
  --exclude-unreachable-branches --print-summary --txt "$build/coverage.txt" \
  --html-details "$build/coverage.html" | tail -n 3
cat "$build/coverage.txt"
