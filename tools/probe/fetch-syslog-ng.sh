#!/usr/bin/env bash
# Unpacks Debian's syslog-ng (and those of its libraries this machine does
# not have) into DIR/root with apt-get download and dpkg -x, without
# installing it: Debian's syslog-ng-core conflicts with rsyslog, which the
# tests also run. Does nothing when DIR/root already holds it.
#
# usage: fetch-syslog-ng.sh DIR
# Exit status 77 where apt cannot fetch the packages (skipped); under
# CI=true that is a failure.
set -euo pipefail
dir=${1:?usage: fetch-syslog-ng.sh DIR}
root=$dir/root
[ -x "$root/usr/sbin/syslog-ng" ] && exit 0

skip() {
  echo "cannot unpack syslog-ng: $*" >&2
  [ "${CI:-}" = true ] && exit 1
  exit 77
}
command -v apt-get >/dev/null || skip "no apt-get here"

installed() {
  [ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" = installed ]
}

# syslog-ng-core, then each package it needs, one level down, that is not
# installed here.
mkdir -p "$dir/debs"
wanted=(syslog-ng-core)
for package in $(apt-cache depends syslog-ng-core 2>/dev/null |
  sed -n 's/^ *Depends: \([^<>]*\)$/\1/p'); do
  installed "$package" || wanted+=("$package")
done
(cd "$dir/debs" && apt-get download "${wanted[@]}" >/dev/null 2>&1) ||
  skip "apt-get download ${wanted[*]} failed (as root: apt-get update)"
rm -rf "$root.new"
for deb in "$dir"/debs/*.deb; do
  dpkg -x "$deb" "$root.new"
done
rm -rf "$root"
mv "$root.new" "$root"
[ -x "$root/usr/sbin/syslog-ng" ] || skip "the package held no usr/sbin/syslog-ng"
echo "syslog-ng unpacked at $root"
