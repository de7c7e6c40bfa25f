# Sourced by the fleet benches: their bounded waits, and a collector of the
# journal route as its shipped units run it (examples/fleet/journal/collector),
# on a store and certificates of the bench's own.

now_ms() { date +%s%3N; }

# until_true SECONDS COMMAND...: runs COMMAND every until_poll seconds
# (default 0.02) until it succeeds; false if it has not by then.
until_true() {
  local deadline=$(($(now_ms) + $1 * 1000))
  shift
  until "$@"; do
    [ "$(now_ms)" -lt "$deadline" ] || return 1
    sleep "${until_poll:-0.02}"
  done
}

collector_shipped=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/examples/fleet/journal/collector

# collector_remote_command STORE: journal-remote's command line of the
# shipped unit, on 127.0.0.1:19531 (where systemd's socket would be) and
# writing to STORE.
collector_remote_command() {
  local line
  line=$(sed -n 's/^ExecStart=\(.\+\)$/\1/p' "$collector_shipped/systemd-journal-remote.service.d/fleet.conf")
  line=${line//--listen-http=-3/--listen-http=127.0.0.1:19531}
  echo "${line//\/var\/log\/journal\/remote\//$1/}"
}

# collector_tunnel_conf CERTS NAME CA: the shipped stunnel file with the
# collector's key and certificate NAME.key and NAME.pem from the make-certs
# directory CERTS, and the CA and its revocation list from the one CA.
collector_tunnel_conf() {
  sed -e "s|/etc/tavrin-fleet/collector.pem|$1/$2.pem|" \
    -e "s|/etc/tavrin-fleet/collector.key|$1/$2.key|" \
    -e "s|/etc/tavrin-fleet/ca.pem|$3/ca.pem|" \
    -e "s|/etc/tavrin-fleet/crl.pem|$3/crl.pem|" \
    "$collector_shipped/stunnel/tavrin-fleet.conf"
}
