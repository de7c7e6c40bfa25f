#!/usr/bin/env bash
# Builds a fleet device of the emulated board: an initramfs with Debian's
# armhf journald and systemd-journal-upload, the journal route's shipped
# device files (examples/fleet/journal/device) and the device's
# certificate, started by tools/board/fleet-init; and the board's SD card,
# an ext4 disk holding /var (the journal and the uploader's state), which
# keeps them across boots and power cuts. boot.sh boots the two with
# --disk and --net.
#
#   make-fleet-device.sh --cache DIR --output DIR --name NAME --certs DIR
#                        [--collector ADDRESS] [--sync-interval TIME]
#                        [--disk-size MIB] [--run COMMAND] [--env NAME=VALUE]...
#                        [SOURCE[:DEST]]...
#   make-fleet-device.sh --cache DIR --fetch
#
# DIR (output) gets fleet-device.cpio.gz and disk.img (MIB, default 64: an
# SD card's size is a power of two). NAME is the board's host name; --certs
# is a directory of tools/fleet/make-certs holding ca.pem, NAME.key and
# NAME.pem. The shipped URL names collector.example: the board's /etc/hosts
# gives it ADDRESS (default 10.0.2.2, this machine through the emulator's
# network). --sync-interval replaces the shipped SyncIntervalSec= ("default":
# journald's own). The rest is make-image.sh's, as it takes it. --fetch only
# fills the cache with what the image is made from, for a device then made
# where there is no network.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
shipped=$here/../../examples/fleet/journal/device
cache="" output="" name="" certs="" collector=10.0.2.2 sync="" disk_mib=64 fetch=""
passed=()
die() {
  echo "make-fleet-device.sh: $*" >&2
  exit 1
}
while [ $# -gt 0 ]; do
  case $1 in
  --cache) cache=$2; shift 2 ;;
  --output) output=$2; shift 2 ;;
  --name) name=$2; shift 2 ;;
  --certs) certs=$2; shift 2 ;;
  --collector) collector=$2; shift 2 ;;
  --sync-interval) sync=$2; shift 2 ;;
  --disk-size) disk_mib=$2; shift 2 ;;
  --run | --env) passed+=("$1" "$2"); shift 2 ;;
  --fetch) fetch=1; shift ;;
  --help)
    sed -n '2,25s/^# \{0,1\}//p' "$0"
    exit 0
    ;;
  -*) die "unknown option $1 (see --help)" ;;
  *) passed+=("$1"); shift ;;
  esac
done
packages=(--package systemd --package systemd-journal-remote)
if [ -n "$fetch" ] && [ -n "$cache" ]; then
  exec "$here/make-image.sh" --cache "$cache" --fetch "${packages[@]}"
fi
[ -n "$cache" ] && [ -n "$output" ] && [ -n "$name" ] && [ -n "$certs" ] ||
  die "--cache, --output, --name and --certs are required"
[[ $name =~ ^[A-Za-z0-9][A-Za-z0-9.-]*$ ]] || die "--name $name is not a host name"
for file in ca.pem "$name.key" "$name.pem"; do
  [ -e "$certs/$file" ] || die "no $certs/$file (tools/fleet/make-certs $certs device $name)"
done
[[ $disk_mib =~ ^[0-9]+$ ]] && [ $((disk_mib & (disk_mib - 1))) = 0 ] && [ "$disk_mib" -ge 16 ] ||
  die "--disk-size must be a power of two, 16 or more"
command -v mkfs.ext4 >/dev/null || die "mkfs.ext4 is missing (Debian: apt-get install e2fsprogs)"

mkdir -p "$output"
etc=$(mktemp -d)
trap 'rm -rf "$etc"' EXIT
cp -r "$shipped/journald.conf.d" "$shipped/journal-upload.conf.d" \
  "$shipped/systemd-journal-upload.service.d" "$etc/"
case $sync in
"") ;;
default) sed -i '/^SyncIntervalSec=/d' "$etc/journald.conf.d/fleet.conf" ;;
*) sed -i "s/^SyncIntervalSec=.*/SyncIntervalSec=$sync/" "$etc/journald.conf.d/fleet.conf" ;;
esac
echo "$name" >"$etc/hostname"
printf '127.0.0.1 localhost\n%s collector.example\n' "$collector" >"$etc/hosts"
echo 'hosts: files' >"$etc/nsswitch.conf"
# One machine id for the board, kept across its boots as a device keeps it.
printf '%s' "$name" | sha256sum | cut -c1-32 >"$etc/machine-id"

"$here/make-image.sh" --cache "$cache" --output "$output/fleet-device.cpio.gz" \
  --init "$here/fleet-init" \
  "${packages[@]}" \
  --take /lib/systemd/systemd-journald --take /lib/systemd/systemd-journal-upload \
  --module armmmci --module smsc911x --module ext4 --module crc32c_generic \
  "${passed[@]}" \
  "$etc/journald.conf.d/fleet.conf:/etc/systemd/journald.conf.d/fleet.conf" \
  "$etc/journal-upload.conf.d/fleet.conf:/etc/systemd/journal-upload.conf.d/fleet.conf" \
  "$etc/systemd-journal-upload.service.d/fleet.conf:/etc/systemd/system/systemd-journal-upload.service.d/fleet.conf" \
  "$certs/ca.pem:/etc/tavrin-fleet/ca.pem" \
  "$certs/$name.key:/etc/tavrin-fleet/device.key" \
  "$certs/$name.pem:/etc/tavrin-fleet/device.pem" \
  "$etc/hostname:/etc/hostname" "$etc/hosts:/etc/hosts" \
  "$etc/nsswitch.conf:/etc/nsswitch.conf" "$etc/machine-id:/etc/machine-id"

# The disk: /var, with the directories journald and the uploader keep.
mkdir -p "$etc/var/log/journal" "$etc/var/lib/systemd/journal-upload"
rm -f "$output/disk.img"
mkfs.ext4 -q -F -L var -E root_owner=0:0 -d "$etc/var" "$output/disk.img" "${disk_mib}M" >/dev/null
echo "make-fleet-device.sh: $output/disk.img (${disk_mib} MiB, ext4) for $name" >&2
