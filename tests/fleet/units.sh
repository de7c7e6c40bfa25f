#!/usr/bin/env bash
# The shipped systemd units and drop-ins of the fleet's journal route, as
# systemd-analyze verify reads them: the uploader's drop-in over the unit
# Debian ships, and the collector's unit. Any word from verify is a failure.
# A broken copy of the drop-in must draw one, or verify is not reading it.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
shipped=$root/examples/fleet/journal
skip() {
  echo "SKIPPED the fleet's units: $*"
  [ "${CI:-}" = true ] && exit 1
  exit 77
}
command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed (Debian: systemd)"
[ -e /lib/systemd/system/systemd-journal-upload.service ] ||
  skip "no systemd-journal-upload.service (Debian: systemd-journal-remote)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

verify() { # verify UNIT: what systemd-analyze verify says of it, from $work/units
  SYSTEMD_UNIT_PATH=$work/units: systemd-analyze verify "$1" 2>&1 || echo "(exit status $?)"
}

mkdir -p "$work/units"
cp -r "$shipped/device/systemd-journal-upload.service.d" "$work/units/"
# The collector's unit, with the collector where this tree has it.
sed "s|/usr/local/bin/tavrin-fleet-collector|$root/tools/fleet/tavrin-fleet-collector|" \
  "$shipped/collector/tavrin-fleet-collector.service" >"$work/units/tavrin-fleet-collector.service"

status=0
for unit in systemd-journal-upload.service tavrin-fleet-collector.service; do
  said=$(verify "$unit")
  if [ -n "$said" ]; then
    echo "FAIL $unit: $said"
    status=1
  else
    echo "ok   $unit"
  fi
done

# What the bench's stand-in for the service manager relies on.
for line in Restart=always StartLimitIntervalSec=0 'RestartSec=[0-9]+s'; do
  grep -Eqx "$line" "$shipped/device/systemd-journal-upload.service.d/fleet.conf" ||
    { echo "FAIL the uploader's drop-in lacks $line"; status=1; }
done

echo 'Restart=sometimes' >>"$work/units/systemd-journal-upload.service.d/fleet.conf"
if [ -z "$(verify systemd-journal-upload.service)" ]; then
  echo "FAIL verify said nothing of a broken drop-in: it does not read the drop-ins"
  status=1
fi
exit $status
