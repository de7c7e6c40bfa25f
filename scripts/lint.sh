#!/usr/bin/env bash
# Static analysis of src/ and tools/: clang-tidy with the project's
# .clang-tidy, over a clang configuration of its own (build/lint; only
# configured, nothing built), and cppcheck. Exits non-zero on any finding.
#
# usage: scripts/lint.sh            JOBS=N sets the jobs (default: every CPU)
set -euo pipefail
. "$(dirname "$0")/help.sh"
cd "$(dirname "$0")/.."
missing=""
for tool in clang clang-tidy cppcheck; do
  command -v "$tool" >/dev/null || missing="$missing $tool"
done
if [ -n "$missing" ]; then
  echo "lint.sh: missing$missing (Debian: apt-get install clang clang-tidy cppcheck)" >&2
  exit 1
fi
cmake -S . -B build/lint -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DBUILD_TESTING=OFF >/dev/null
status=0
echo "== clang-tidy"
find src tools -name '*.cpp' -print0 | sort -z |
  xargs -0 -P "${JOBS:-$(nproc)}" -n 1 clang-tidy -p build/lint --quiet 2>&1 |
  grep -vE '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' >build/lint/clang-tidy.log || true
if grep -qE ': (warning|error):' build/lint/clang-tidy.log; then
  cat build/lint/clang-tidy.log
  status=1
else
  echo "no findings"
fi
echo "== cppcheck"
# useStlAlgorithm: a style preference. unusedStructMember: it misses members
# set by brace lists and read through references.
if cppcheck --quiet --enable=warning,style,performance,portability --inline-suppr \
  --suppress=useStlAlgorithm --suppress=unusedStructMember \
  --error-exitcode=1 --std=c++17 -I include -I src -I tools/probe src tools; then
  echo "no findings"
else
  status=1
fi
exit $status
