#!/usr/bin/env bash
# Builds the initramfs of an emulated Cortex-A9 MPCore board (Versatile
# Express A9) from Debian's armhf packages: BusyBox, the armhf C library
# each program needs, the given files, and an init that starts syslogd,
# runs one command and powers the board off. boot.sh boots it.
#
#   make-image.sh --cache DIR --output FILE [--run COMMAND]
#                 [--env NAME=VALUE]... [SOURCE[:DEST]]...
#
# SOURCE is copied to DEST on the board (default /bin/NAME); the shared
# libraries it needs come from the cross toolchain's armhf sysroot
# (TAVRIN_BOARD_SYSROOT, default /usr/arm-linux-gnueabihf). COMMAND runs
# under BusyBox sh in /tmp with the --env variables set; its exit status is
# what boot.sh reports. The packages and what is taken from them are kept
# in DIR, so only the first image downloads anything.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
sysroot=${TAVRIN_BOARD_SYSROOT:-/usr/arm-linux-gnueabihf}
cache="" output="" command="true"
envs=() files=()

die() {
  echo "make-image.sh: $*" >&2
  exit 1
}

while [ $# -gt 0 ]; do
  case $1 in
  --cache) cache=$2; shift 2 ;;
  --output) output=$2; shift 2 ;;
  --run) command=$2; shift 2 ;;
  --env) envs+=("$2"); shift 2 ;;
  --help)
    sed -n '2,15s/^# \{0,1\}//p' "$0"
    exit 0
    ;;
  --) shift; files+=("$@"); break ;;
  -*) die "unknown option $1 (see --help)" ;;
  *) files+=("$1"); shift ;;
  esac
done
if [ -z "$cache" ] || [ -z "$output" ]; then
  die "--cache and --output are required"
fi
for tool in apt-get apt-cache dpkg dpkg-deb cpio gzip readelf; do
  command -v "$tool" >/dev/null || die "$tool is missing"
done
[ -e "$sysroot/lib/ld-linux-armhf.so.3" ] ||
  die "no armhf C library in $sysroot (Debian: apt-get install g++-arm-linux-gnueabihf)"

mkdir -p "$cache/debs"
cache=$(cd "$cache" && pwd)

# Debian's packages: the kernel that linux-image-armmp currently points to,
# and a static BusyBox.
fetch_packages() {
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    die "armhf is not an architecture of this machine's package manager:" \
      "run 'dpkg --add-architecture armhf && apt-get update' as root"
  fi
  local kernel
  kernel=$(apt-cache depends linux-image-armmp:armhf 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[^:]*-armmp\).*/\1/p' | head -n 1)
  [ -n "$kernel" ] || die "apt knows no linux-image-armmp:armhf (apt-get update?)"
  (cd "$cache/debs" &&
    apt-get download -q -o APT::Sandbox::User=root \
      "$kernel:armhf" busybox-static:armhf) >&2 ||
    die "could not download $kernel:armhf and busybox-static:armhf"
}

debs() { compgen -G "$cache/debs/$1_*_armhf.deb" || true; }

if [ -z "$(debs 'linux-image-*-armmp')" ] || [ -z "$(debs busybox-static)" ]; then
  fetch_packages
fi
kernel_deb=$(debs 'linux-image-*-armmp' | sort -V | tail -n 1)
busybox_deb=$(debs busybox-static | sort -V | tail -n 1)

# The kernel and the board's device tree, taken out once per package.
if [ ! -e "$cache/kernel/stamp" ] ||
  [ "$(cat "$cache/kernel/stamp")" != "$(basename "$kernel_deb")" ]; then
  rm -rf "$cache/kernel" "$cache/unpack"
  mkdir -p "$cache/kernel" "$cache/unpack"
  dpkg-deb --fsys-tarfile "$kernel_deb" |
    tar -x -C "$cache/unpack" --wildcards \
      './boot/vmlinuz-*' './usr/lib/linux-image-*/vexpress-v2p-ca9.dtb'
  mv "$cache"/unpack/boot/vmlinuz-* "$cache/kernel/vmlinuz"
  mv "$cache"/unpack/usr/lib/linux-image-*/vexpress-v2p-ca9.dtb "$cache/kernel/"
  rm -rf "$cache/unpack"
  basename "$kernel_deb" >"$cache/kernel/stamp"
fi

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,lib,etc,dev,proc,sys,tmp,var/log}
dpkg-deb --fsys-tarfile "$busybox_deb" | tar -x -O ./bin/busybox >"$root/bin/busybox"
chmod 755 "$root/bin/busybox"
cp "$here/init" "$root/init"
chmod 755 "$root/init"

for given in "${files[@]}"; do
  source=${given%%:*}
  dest=/bin/$(basename "$source")
  [ "$source" = "$given" ] || dest=${given#*:}
  [ -e "$source" ] || die "no such file: $source"
  mkdir -p "$root$(dirname "$dest")"
  cp -L "$source" "$root$dest"
done

# The interpreter and shared libraries of every program on the board, from
# the sysroot, until nothing more is needed. A library given in any
# directory the board's dynamic linker searches (Debian's multiarch ones
# first) is taken as it is.
search_dirs="/lib/arm-linux-gnueabihf /usr/lib/arm-linux-gnueabihf /lib /usr/lib"
is_elf() { [ "$(head -c 4 "$1" | od -An -c | tr -d ' ')" = '177ELF' ]; }
changed=1
while [ $changed = 1 ]; do
  changed=0
  while IFS= read -r -d '' file; do
    is_elf "$file" || continue
    wanted=$(readelf -d "$file" 2>/dev/null |
      sed -n 's/.*(NEEDED).*\[\(.*\)\]/\/lib\/\1/p')
    wanted+=" "$(readelf -l "$file" 2>/dev/null |
      sed -n 's/.*program interpreter: \(.*\)\]/\1/p')
    for path in $wanted; do
      name=$(basename "$path")
      found=0
      for dir in $search_dirs; do
        [ -e "$root$dir/$name" ] && found=1
      done
      [ -e "$root$path" ] || [ $found = 1 ] && continue
      [ -e "$sysroot/lib/$name" ] ||
        die "$(basename "$file") needs $name, which is neither given (in one of" \
          "$search_dirs on the board) nor in $sysroot/lib"
      mkdir -p "$root$(dirname "$path")"
      cp -L "$sysroot/lib/$name" "$root$path"
      changed=1
    done
  done < <(find "$root" -type f ! -path "$root/bin/busybox" -print0)
done

quote() { printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"; }
{
  echo "# What the board runs, written by make-image.sh."
  for assignment in "${envs[@]}"; do
    name=${assignment%%=*}
    [[ $name =~ ^[A-Za-z_][A-Za-z0-9_]*$ ]] || die "bad --env $assignment"
    echo "export $name=$(quote "${assignment#*=}")"
  done
  echo "board_command=$(quote "$command")"
} >"$root/etc/board.conf"

mkdir -p "$(dirname "$output")"
(cd "$root" && find . -print0 | LC_ALL=C sort -z |
  cpio --null -o -H newc --owner=0:0 --quiet) | gzip -1 >"$output.part"
mv "$output.part" "$output"
echo "make-image.sh: $output ($(du -k "$output" | cut -f1) KiB)," \
  "kernel $(sed 's/_armhf.deb//' "$cache/kernel/stamp")" >&2
