# Sourced by the test scripts: one line a check, "ok: ..." or
# "FAILED: ...", and the count at the end.
failures=0
checks=0

check() { # check DESCRIPTION COMMAND...
  local what=$1
  shift
  checks=$((checks + 1))
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAILED: $what"
    failures=$((failures + 1))
  fi
}

# Prints the count; true when nothing failed.
checks_done() {
  echo "$((checks - failures)) passed, $failures failed"
  [ "$failures" -eq 0 ]
}
