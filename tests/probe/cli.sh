#!/usr/bin/env bash
# The probe's command line as a user or a script meets it: --check's exit
# status against our handler, the default one and a program that never
# fails; the refusal to run anything without its namespace; programs that
# cannot be started; --timeout's
# time; bad use; the labelled standard output; --core-dir.
#
# usage: cli.sh PROBE NO_NAMESPACES VICTIM_DIR
set -u
probe=$1 no_namespaces=$2 victims=$3
# shellcheck source=../check.sh
. "$(dirname "$0")/../check.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

status_of() { # status_of COMMAND...: the exit status alone
  "$@" >"$work/out" 2>"$work/err"
  echo $?
}
last_line() { tail -n 1 "$work/out"; }

# --check: 0 only for the whole report.
check "--check: our handler, 0" test "$(status_of "$probe" --check "$victims/victim-static" smash)" = 0
check "--check: our handler says so" test "$(last_line)" = "check: the handler's whole report"
check "--check: every thread blocks SIGABRT, 0" \
  test "$(status_of "$probe" --check "$victims/victim-shared" abort-blocked)" = 0
check "--check: no logger, the console line instead, 0" \
  test "$(status_of "$probe" --check --logger none "$victims/victim-static" smash)" = 0
check "--check: standard error closed, 0" \
  test "$(status_of "$probe" --check --stderr closed "$victims/victim-static" smash)" = 0
check "--check: the toolchain's default handler, 1" \
  test "$(status_of "$probe" --check "$victims/victim-plain" smash)" = 1
check "--check: the default handler's shortfall is named" \
  grep -q "^check: short of the handler's report: no handler's line on standard error; 0 records" "$work/out"
check "--check: a filter refusing clone costs the record, 1" \
  test "$(status_of "$probe" --check "$victims/victim-static" seccomp errno clone 1)" = 1
check "--check: says why no record came, and the calls a filter must allow" \
  grep -q "^check: under a seccomp filter, .* files no record, by design; .*tgkill" "$work/out"
check "--check: a program that never fails, 1" test "$(status_of "$probe" --check /bin/true)" = 1
check "without --check: the default handler, 0" \
  test "$(status_of "$probe" "$victims/victim-plain" smash)" = 0

# --check-object: which handler each shape of the README's table reaches,
# read from the file alone; 0 only where it is ours wherever it runs.
object_case() { # object_case FILE STATUS VERDICT-START
  local said status
  said=$("$probe" --check-object "$1" 2>&1)
  status=$?
  check "--check-object $(basename "$1"): $3" \
    test "$status" = "$2" -a "${said#"$1": $3}" != "$said"
}
object_case "$victims/victim-static" 0 "carries its own handler, ours"
object_case "$victims/victim-shared" 0 "takes ours by its link order"
object_case "$victims/victim-two-vendors" 0 "takes ours by its link order: its NEEDED names libvictim-vendor-a.so"
object_case "$victims/victim-plain" 1 "gets the C library's"
object_case "$victims/libvictim-plugin.so" 0 "carries its own handler, ours: its own calls"
object_case "$victims/libvictim-plugin-shared.so" 1 "a shared object that takes the handler from the process"
object_case "$victims/libvictim-early.so" 1 "a shared object that takes the handler from the process"
check "--check-object of a file that is no ELF file: 2, and why" \
  test "$(status_of "$probe" --check-object /etc/hostname)" = 2 -a -n "$(grep -F 'not an ELF file' "$work/err")"
check "--check-object with no file: 2" test "$(status_of "$probe" --check-object)" = 2

# No namespace to make: nothing runs, one line says why, exit 2.
marker=$work/ran
check "no namespace: exit 2" test "$(status_of "$no_namespaces" "$probe" --check \
  /bin/sh -c "touch '$marker'")" = 2
check "no namespace: the program never ran" test ! -e "$marker"
check "no namespace: one line naming the cause and the remedy" \
  test "$(wc -l <"$work/err")" = 1 -a -n "$(grep -F 'nothing was run' "$work/err" |
    grep -F 'Operation not permitted' | grep -F 'run as root')"
check "no namespace: nothing on standard output" test ! -s "$work/out"

# --timeout: the run's real time.
status_of "$probe" --timeout 1 sleep 10 >/dev/null
check "--timeout: ends as timed out" grep -qx "end: timed out" "$work/out"
check "--timeout: reports the time it took" \
  test "$(sed -n 's/^time from start to end: \([0-9]*\) ms$/\1/p' "$work/out")" -ge 1000

# Bad use: exit 2 and a line that helps; the program never runs.
check "-h is help" test "$(status_of "$probe" -h)" = 0 -a -n "$(grep '^Usage:' "$work/out")"
check "unknown option, 2" test "$(status_of "$probe" --frobnicate /bin/true)" = 2
check "an unusable --syslog-ng-root, 2" test "$(status_of "$probe" --logger syslog-ng \
  --syslog-ng-root "$work/nothing" /bin/sh -c "touch '$marker'")" = 2
check "an unusable --syslog-ng-root: the program never ran" test ! -e "$marker"
check "syslog-ng without --syslog-ng-root, 2" \
  test "$(status_of "$probe" --logger syslog-ng /bin/true)" = 2
check "--timeout out of range, 2" test "$(status_of "$probe" --timeout 0 /bin/true)" = 2

# A program that cannot be started: 127 and one line saying why, never a
# run of it by /bin/sh (which a file the kernel refuses would get).
printf 'touch "%s"\n' "$marker" >"$work/no-format"
chmod +x "$work/no-format"
check "a file the kernel will not run, 127" test "$(status_of "$probe" --check "$work/no-format")" = 127
check "a file the kernel will not run: never run by the shell" test ! -e "$marker"
check "a file the kernel will not run: one line, the cause and the emulator's hint" \
  test "$(wc -l <"$work/err")" = 1 -a -n "$(grep -F "cannot run $work/no-format: Exec format error" "$work/err" |
    grep -F "tavrin-ssp-probe --check qemu-arm -L /usr/arm-linux-gnueabihf $work/no-format")"
printf '#!/bin/sh\n' >"$work/not-executable"
for case in "a missing file:$work/missing:No such file or directory" \
  "a directory:$work:Permission denied" \
  "a file without the execute bit:$work/not-executable:Permission denied" \
  "a name not on PATH:tavrin-no-such-program:No such file or directory"; do
  what=${case%%:*} rest=${case#*:}
  file=${rest%%:*} why=${rest#*:}
  check "$what, 127" test "$(status_of "$probe" --check "$file")" = 127
  check "$what: one line saying why" \
    test "$(cat "$work/err")" = "tavrin-ssp-probe: cannot run $file: $why"
done

# The program's standard output comes labelled, after the header.
status_of "$probe" /bin/echo hello >/dev/null
check "the header comes first and names the logger and console" \
  test "$(head -n 2 "$work/out" | sed 's/(pid [0-9]*)/(pid N)/')" = "program: /bin/echo (pid N)
logger: datagram; console: capture"
check "standard output is shown as such" \
  grep -qxF "standard output, 6 bytes:" "$work/out"
check "standard output's text follows its label" \
  test "$(grep -A1 -xF 'standard output, 6 bytes:' "$work/out" | tail -n 1)" = "  hello"

# --core-dir: the core, wherever core_pattern sends it.
mkdir "$work/cores" "$work/cwd"
pattern=$(cat /proc/sys/kernel/core_pattern)
(cd "$work/cwd" && "$probe" --core-dir "$work/cores" "$victims/victim-static" smash) >"$work/out"
case $pattern in
'|'*) check "--core-dir: names the handler core_pattern pipes to" grep -q '^core: handed to ' "$work/out" ;;
/*) check "--core-dir: names core_pattern's path" grep -q '^core: where core_pattern puts it: ' "$work/out" ;;
*)
  core=$(sed -n 's/^core: //p' "$work/out")
  check "--core-dir: the core is moved into the directory" test -s "$core" -a "$(dirname "$core")" = "$work/cores"
  check "--core-dir: nothing is left where the program ran" test -z "$(ls -A "$work/cwd")"
  (cd "$work/cwd" && "$probe" --core-dir "$work/cores" "$victims/victim-static" smash) >"$work/out"
  check "--core-dir: a second run's core is kept beside the first" \
    test "$(find "$work/cores" -type f | wc -l)" = 2
  check "--core-dir: each core is named by its pid" \
    test "$(basename "$(sed -n 's/^core: //p' "$work/out")")" = \
    "core.$(sed -n 's/^program: .*(pid \([0-9]*\)).*/\1/p' "$work/out")"
  ;;
esac
check "--core-dir: not a directory, 2" \
  test "$(status_of "$probe" --core-dir "$work/none" /bin/true)" = 2

checks_done
