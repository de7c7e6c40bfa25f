#!/usr/bin/env bash
# The fleet's shipped files, as the engines that read them check them:
# systemd-analyze verify for the units and drop-ins (the device's uploader;
# the collector's journal-remote, its socket, stunnel and the retention
# timer, over the units Debian ships), haproxy -c for the load balancer,
# stunnel starting on its file, and rsyslogd -N1 for the rsyslog route's
# files in /etc/rsyslog.d/ beside Debian's rsyslog.conf. Any word from
# verify is a failure; a broken copy of a drop-in must draw one, or verify
# is not reading it.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
shipped=$root/examples/fleet
skip() {
  echo "SKIPPED the fleet's units: $*"
  [ "${CI:-}" = true ] && exit 1
  exit 77
}
command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed (Debian: systemd)"
for unit in systemd-journal-upload.service systemd-journal-remote.service stunnel@.service; do
  [ -e "/lib/systemd/system/$unit" ] ||
    skip "no $unit (Debian: systemd-journal-remote, stunnel4)"
done
for tool in haproxy stunnel4 rsyslogd certtool curl; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL $*"; status=1; }

verify() { # verify UNIT: what systemd-analyze verify says of it, from $work/units
  SYSTEMD_UNIT_PATH=$work/units: systemd-analyze verify "$1" 2>&1 || echo "(exit status $?)"
}
mkdir -p "$work/units"
cp -r "$shipped/journal/device/systemd-journal-upload.service.d" \
  "$shipped/journal/collector/"*.service.d "$shipped/journal/collector/"*.socket.d \
  "$shipped/journal/collector/"tavrin-fleet-retention.* "$work/units/"
for unit in systemd-journal-upload.service systemd-journal-remote.socket \
  systemd-journal-remote.service stunnel@tavrin-fleet.service \
  tavrin-fleet-retention.service tavrin-fleet-retention.timer; do
  said=$(verify "$unit")
  if [ -n "$said" ]; then fail "$unit: $said"; else echo "ok   $unit"; fi
done

# What the bench's stand-in for the service manager relies on.
for line in Restart=always StartLimitIntervalSec=0 'RestartSec=[0-9]+s'; do
  grep -Eqx "$line" "$shipped/journal/device/systemd-journal-upload.service.d/fleet.conf" ||
    fail "the uploader's drop-in lacks $line"
done
echo 'Restart=sometimes' >>"$work/units/systemd-journal-upload.service.d/fleet.conf"
[ -n "$(verify systemd-journal-upload.service)" ] ||
  fail "verify said nothing of a broken drop-in: it does not read the drop-ins"

# The load balancer's file, and a broken copy.
if said=$(haproxy -c -f "$shipped/journal/collector/haproxy/tavrin-fleet.cfg" 2>&1); then
  echo "ok   haproxy/tavrin-fleet.cfg"
else
  fail "haproxy/tavrin-fleet.cfg: $said"
fi
sed 's/balance leastconn/balance sometimes/' "$shipped/journal/collector/haproxy/tavrin-fleet.cfg" >"$work/broken.cfg"
! haproxy -c -f "$work/broken.cfg" >/dev/null 2>&1 || fail "haproxy -c took a broken file"
# It starts where descriptors are limited to 1,024, as in a container (in a
# network namespace of its own, where its port is nobody's).
if unshare -n true 2>/dev/null; then
  started=$(unshare -n bash -c 'ulimit -n 1024; ip link set lo up
    timeout 2 haproxy -db -f "$1" >/dev/null 2>&1; echo $?' haproxy "$shipped/journal/collector/haproxy/tavrin-fleet.cfg")
  [ "$started" = 124 ] && echo "ok   haproxy/tavrin-fleet.cfg starts under ulimit -n 1024" ||
    fail "haproxy/tavrin-fleet.cfg does not start under ulimit -n 1024 (status $started)"
fi

# stunnel on its file, with throwaway certificates where it names them, in
# a network namespace of its own: it must say its configuration is good and
# listen; a device's handshake must pass, with a collector's certificate
# made for an address, and a revoked device's must not.
# /etc/tavrin-fleet/ as docs/fleet-setup.md's steps fill it, for both kinds of host.
certs=$work/certs etc=$work/etc-tavrin-fleet
"$root/tools/fleet/make-certs" "$certs" ca >/dev/null
"$root/tools/fleet/make-certs" "$certs" collector 127.0.0.1 >/dev/null
"$root/tools/fleet/make-certs" "$certs" device dev-000 >/dev/null
"$root/tools/fleet/make-certs" "$certs" device dev-001 >/dev/null
"$root/tools/fleet/make-certs" "$certs" revoke dev-001 >/dev/null
# A DAYS that is no count of days is refused, with one line and nothing
# written; a good one is what the certificate says.
for bad in -5 abc 0 99999999; do
  said=$("$root/tools/fleet/make-certs" "$work/refused" ca "$bad" 2>&1) && refused=0 || refused=$?
  if [ "$refused" != 2 ] || [ "$(wc -l <<<"$said")" != 1 ] || [ -e "$work/refused" ]; then
    fail "make-certs took '$bad' as DAYS: status $refused, $said"
  fi
done
said=$("$root/tools/fleet/make-certs" "$certs" device dev-days 5)
grep -q "^make-certs: wrote .*dev-days.pem .*valid 5 days$" <<<"$said" ||
  fail "make-certs did not say what it wrote: $said"
after=$(certtool --certificate-info --infile "$certs/dev-days.pem" | sed -n 's/.*Not After: //p')
[ "$(date -d "$after" +%s)" -le "$(date -d '+5 days 1 minute' +%s)" ] ||
  fail "a certificate asked for 5 days is valid until $after"
echo "ok   make-certs: DAYS checked, what it wrote said"
mkdir -p "$etc"
cp "$certs/ca.pem" "$certs/crl.pem" "$etc/"
for kind in collector device; do
  name=$([ "$kind" = collector ] && echo 127.0.0.1 || echo dev-000)
  cp "$certs/$name.pem" "$etc/$kind.pem"
  cp "$certs/$name.key" "$etc/$kind.key"
done
sed "s|/etc/tavrin-fleet/|$etc/|" "$shipped/journal/collector/stunnel/tavrin-fleet.conf" >"$work/stunnel.conf"
if unshare -n true 2>/dev/null; then
  said=$(unshare -n bash -c 'ip link set lo up; stunnel4 "$1" & pid=$!
    i=0; until [ $i -ge 100 ] || (exec 3<>/dev/tcp/127.0.0.1/19532) 2>/dev/null; do sleep 0.05; i=$((i + 1)); done
    for device in dev-000 dev-001; do
      curl -sv -m 5 -o /dev/null --cacert "$2/ca.pem" --cert "$2/$device.pem" --key "$2/$device.key" \
        https://127.0.0.1:19532/upload 2>&1 | sed "s/^/$device: /"
    done
    kill $pid; wait $pid' stunnel "$work/stunnel.conf" "$certs" 2>&1 || true)
  if ! grep -q 'Configuration successful' <<<"$said"; then
    fail "stunnel/tavrin-fleet.conf: $said"
  elif ! grep -q '^dev-000: .*SSL certificate verify ok' <<<"$said"; then
    fail "a device's handshake with a collector certificate for 127.0.0.1: $(grep '^dev-000' <<<"$said")"
  # Judged by stunnel's own verdict and by no answer reaching the device:
  # under TLS 1.3 the client's handshake ends before the server's alert,
  # and curl may report a reset rather than the alert.
  elif ! grep -q 'CERT: Pre-verification error: certificate revoked' <<<"$said" ||
    grep -q '^dev-001: < HTTP/' <<<"$said"; then
    fail "stunnel did not refuse a revoked device: $(grep -E '^dev-001|revoked' <<<"$said")"
  else
    echo "ok   stunnel/tavrin-fleet.conf (an address's certificate; a revoked device refused)"
  fi
else
  skip "no network namespace can be made here (for stunnel)"
fi

# The rsyslog route's files in /etc/rsyslog.d/, with Debian's rsyslog.conf.
if [ -e /etc/rsyslog.conf ]; then
  for file in device collector; do
    mkdir -p "$work/rsyslog.d.$file"
    sed "s|/etc/tavrin-fleet/|$etc/|" "$shipped/rsyslog/$file.conf" >"$work/rsyslog.d.$file/tavrin-fleet.conf"
    sed "s|/etc/rsyslog.d/|$work/rsyslog.d.$file/|" /etc/rsyslog.conf >"$work/rsyslog.$file.conf"
    if said=$(rsyslogd -N1 -f "$work/rsyslog.$file.conf" 2>&1); then
      echo "ok   rsyslog/$file.conf"
    else
      fail "rsyslog/$file.conf in /etc/rsyslog.d/: $said"
    fi
  done
else
  skip "no /etc/rsyslog.conf (Debian: rsyslog)"
fi
exit $status
