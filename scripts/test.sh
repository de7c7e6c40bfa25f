#!/usr/bin/env bash
# The whole test suite: the host build, then the ARMv7-A build under
# qemu-arm where the cross compiler and qemu-arm are installed, the emulated
# board included where qemu-system-arm is, then the checks: the tests and
# the probe under ASan and UBSan with the formatter fuzzed (clang), and the
# static analysis of scripts/lint.sh. Under CI=true a missing tool is a
# failure, not a skip. The last line sums the legs.
#
# usage: scripts/test.sh            JOBS=N sets the build and test jobs (default: every CPU)
set -euo pipefail
case ${1:-} in
-h | --help)
  sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"
  exit 0
  ;;
"") ;;
*)
  echo "test.sh: takes no arguments (try --help)" >&2
  exit 2
  ;;
esac
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
summary=()

# What each leg needs, named by the Debian package that brings it.
missing_for() { # missing_for TOOL:PACKAGE...
  local missing="" pair
  for pair in "$@"; do
    command -v "${pair%%:*}" >/dev/null || missing="$missing ${pair#*:}"
  done
  echo "$missing"
}
host_missing=$(missing_for cmake:cmake g++:g++ pkg-config:pkg-config clang:clang ld.lld:lld \
  gdb:gdb rsyslogd:rsyslog lintian:lintian dpkg-shlibdeps:dpkg-dev certtool:gnutls-bin \
  python3:python3 stunnel4:stunnel4 haproxy:haproxy curl:curl)
[ -e /usr/src/googletest/CMakeLists.txt ] || host_missing="$host_missing googletest"
[ -x /lib/systemd/systemd-journal-upload ] || host_missing="$host_missing systemd-journal-remote"
compgen -G '/usr/lib/*/rsyslog/lmnsd_gtls.so' >/dev/null || host_missing="$host_missing rsyslog-gnutls"
arm_missing=$(missing_for arm-linux-gnueabihf-g++:g++-arm-linux-gnueabihf qemu-arm:qemu-user \
  gdb-multiarch:gdb-multiarch)
board_missing=$(missing_for qemu-system-arm:qemu-system-arm cpio:cpio mkfs.ext4:e2fsprogs)
checks_missing=$(missing_for clang-tidy:clang-tidy cppcheck:cppcheck)
ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 ||
  checks_missing="$checks_missing libclang-rt-14-dev"
if [ "${CI:-}" = true ] && [ -n "$host_missing$arm_missing$board_missing$checks_missing" ]; then
  echo "test.sh: cannot run the whole suite: install$host_missing$arm_missing$board_missing$checks_missing" >&2
  exit 1
fi

# leg NAME PRESET: builds and tests one preset; records its counts and the
# reasons its skipped tests gave.
leg() {
  local name=$1 preset=$2 status=0 log
  log=build/$preset-ctest.log
  # Called as "leg ... || status=1", where set -e does not stop a command
  # that fails: a leg that does not configure or build says so and fails.
  if ! cmake --preset "$preset" || ! cmake --build --preset "$preset" -j "$jobs"; then
    summary+=("$name: DID NOT BUILD")
    return 1
  fi
  ctest --preset "$preset" -j "$jobs" --output-junit "ctest-junit.xml" 2>&1 | tee "$log" ||
    status=1
  local passed failed total skipped
  total=$(sed -n 's/.*tests passed, [0-9]* tests failed out of \([0-9]*\)$/\1/p' "$log")
  failed=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of .*/\1/p' "$log")
  skipped=$(grep -c '(Skipped)$' "$log" || true)
  passed=$((${total:-0} - ${failed:-0} - skipped))
  summary+=("$name: $passed passed, ${failed:-?} failed, $skipped skipped")
  if [ "$skipped" -gt 0 ] && command -v python3 >/dev/null; then
    echo "-- why $skipped tests of the $name leg were skipped:"
    python3 - "build/$preset/ctest-junit.xml" <<'PY'
import sys, xml.etree.ElementTree as tree
for case in tree.parse(sys.argv[1]).getroot().iter("testcase"):
    if case.get("status") != "notrun" and case.find("skipped") is None:
        continue
    out = [l.strip() for l in (case.findtext("system-out") or "").splitlines()]
    # GoogleTest puts the reason on the lines after "FILE:LINE: Skipped";
    # a script says "SKIPPED ..." itself. GoogleTest's own "[  SKIPPED ]"
    # lines name the test, not the reason.
    why = []
    for i, line in enumerate(out):
        if line.endswith(": Skipped"):
            why += [l for l in out[i + 1:i + 3] if l and not l.startswith("[")][:1]
        elif "skip" in line.lower() and not line.startswith("["):
            why.append(line)
    print(f"   {case.get('name')}: {(why or ['(no reason given)'])[0]}")
PY
  fi
  return $status
}

status=0
echo "== host (x86-64)"
[ -z "$host_missing" ] || echo "some host tests will skip: install$host_missing to run them"
leg host host || status=1

echo "== armv7-a (Cortex-A9), under qemu-arm"
if [ -n "$(missing_for arm-linux-gnueabihf-g++:x qemu-arm:x)" ]; then
  echo "SKIPPED the ARM leg: install$arm_missing to run it"
  summary+=("armv7-a: SKIPPED (install$arm_missing)")
else
  # The board test skips itself (CTest shows it as skipped) and says why.
  [ -z "$board_missing" ] || echo "SKIPPED the board: install$board_missing to run it"
  leg armv7-a armv7a || status=1
fi
echo "== checks: sanitisers, the fuzzer, static analysis"
if [ -n "$(missing_for clang:x clang-tidy:x cppcheck:x)$checks_missing" ]; then
  echo "SKIPPED the checks: install$checks_missing to run them"
  summary+=("checks: SKIPPED (install$checks_missing)")
else
  leg sanitisers host-sanitize || status=1
  if scripts/lint.sh; then
    summary+=("static analysis: clean")
  else
    summary+=("static analysis: FINDINGS")
    status=1
  fi
fi
echo "== summary: ${summary[*]/%/;}" | sed 's/;$//'
exit $status
