#!/bin/sh
# Runs on the board, with no test framework: programs built against the
# installed library, started as a user would start them. Each must print the
# line, have syslogd file the record and die by SIGABRT.
#
# usage: installed.sh PROGRAM...
failures=0
for program in "$@"; do
  "$program" 'far too long for eight bytes' 2>/tmp/stderr &
  pid=$!
  wait $pid
  status=$?
  text="stack smashing detected: $program terminated()"
  # syslogd may still be writing: give it a moment to file the record.
  tries=0
  while ! grep -qF "user.info ssp[$pid]: " /var/log/messages && [ $tries -lt 50 ]; do
    usleep 100000
    tries=$((tries + 1))
  done
  filed=$(grep -F "ssp[$pid]: " /var/log/messages | sed 's/^.\{16\}[^ ]* //')
  problem=""
  printf '%s\n' "$text" | cmp -s - /tmp/stderr || problem="stderr: $(cat /tmp/stderr)"
  [ "$filed" = "user.info ssp[$pid]: $text" ] || problem="$problem; filed: $filed"
  [ $status -eq 134 ] || problem="$problem; status $status, not 134 (SIGABRT)"
  if [ -z "$problem" ]; then
    echo "tavrin-board: ok $program"
  else
    echo "tavrin-board: FAILED $program: $problem"
    failures=$((failures + 1))
  fi
done
[ $failures -eq 0 ]
