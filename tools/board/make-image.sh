#!/usr/bin/env bash
# Builds the initramfs of an emulated Cortex-A9 MPCore board (Versatile
# Express A9) from Debian's armhf packages: BusyBox, the armhf C library
# each program needs, the given files, and an init that starts syslogd,
# runs one command and powers the board off. boot.sh boots it.
#
#   make-image.sh --cache DIR --output FILE [--run COMMAND]
#                 [--env NAME=VALUE]... [--init FILE] [--package NAME]...
#                 [--take PATH]... [--module NAME]... [SOURCE[:DEST]]...
#   make-image.sh --cache DIR --fetch [--package NAME]...
#
# SOURCE is copied to DEST on the board (default /bin/NAME); the shared
# libraries it needs come from the cross toolchain's armhf sysroot
# (TAVRIN_BOARD_SYSROOT, default /usr/arm-linux-gnueabihf), else from the
# --package ones. COMMAND runs under BusyBox sh in /tmp with the --env
# variables set; its exit status is what boot.sh reports. --init replaces
# the board's first process (tools/board/init). --package NAME: a Debian
# armhf package, with the libraries it depends on, unpacked for the image
# to take from: --take PATH copies PATH from them to the same place on the
# board. --module NAME: a module of the board's kernel, with those it
# depends on, loaded in order by an init that reads /etc/board-modules.
# The packages and what is taken from them are kept in DIR, so only the
# first image downloads anything; --fetch only fills DIR, for a board that
# is then made where there is no network.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
sysroot=${TAVRIN_BOARD_SYSROOT:-/usr/arm-linux-gnueabihf}
cache="" output="" command="true" init=$here/init fetch_only=""
envs=() files=() packages=() takes=() modules=()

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
  --init) init=$2; shift 2 ;;
  --package) packages+=("$2"); shift 2 ;;
  --take) takes+=("$2"); shift 2 ;;
  --module) modules+=("$2"); shift 2 ;;
  --fetch) fetch_only=1; shift ;;
  --help)
    sed -n '2,26s/^# \{0,1\}//p' "$0"
    exit 0
    ;;
  --) shift; files+=("$@"); break ;;
  -*) die "unknown option $1 (see --help)" ;;
  *) files+=("$1"); shift ;;
  esac
done
if [ -z "$cache" ] || { [ -z "$output" ] && [ -z "$fetch_only" ]; }; then
  die "--cache and --output are required"
fi
for tool in apt-get apt-cache dpkg dpkg-deb cpio gzip readelf; do
  command -v "$tool" >/dev/null || die "$tool is missing"
done
[ -e "$sysroot/lib/ld-linux-armhf.so.3" ] ||
  die "no armhf C library in $sysroot (Debian: apt-get install g++-arm-linux-gnueabihf)"

mkdir -p "$cache/debs"
cache=$(cd "$cache" && pwd)
# One image at a time takes from the cache and fills it.
exec 9>"$cache/lock"
flock 9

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

# The kernel, its modules and the board's device tree, taken out once per
# package.
if [ ! -e "$cache/kernel/stamp" ] || [ ! -d "$cache/kernel/modules" ] ||
  [ "$(cat "$cache/kernel/stamp")" != "$(basename "$kernel_deb")" ]; then
  rm -rf "$cache/kernel" "$cache/unpack"
  mkdir -p "$cache/kernel" "$cache/unpack"
  dpkg-deb --fsys-tarfile "$kernel_deb" |
    tar -x -C "$cache/unpack" --wildcards \
      './boot/vmlinuz-*' './usr/lib/linux-image-*/vexpress-v2p-ca9.dtb' \
      './lib/modules/*'
  mv "$cache"/unpack/boot/vmlinuz-* "$cache/kernel/vmlinuz"
  mv "$cache"/unpack/usr/lib/linux-image-*/vexpress-v2p-ca9.dtb "$cache/kernel/"
  mv "$cache"/unpack/lib/modules "$cache/kernel/modules"
  rm -rf "$cache/unpack"
  basename "$kernel_deb" >"$cache/kernel/stamp"
fi

# The --package ones and the libraries they depend on (their dependencies
# that are libraries, and theirs), unpacked once per set of names.
# Debian names a library's package lib*, but for zlib's.
packages_root=$cache/packages/root
lib_depends() { # lib_depends PACKAGE...: what they depend on, libraries only
  apt-cache depends --no-recommends --no-suggests --no-conflicts --no-breaks \
    --no-replaces --no-enhances "$@" 2>/dev/null |
    sed -n 's/^ *\(Pre\)\{0,1\}Depends: \(\(lib\|zlib1g\)[^ <]*\)$/\2/p' | sort -u
}
if [ ${#packages[@]} -gt 0 ]; then
  wanted=$(printf '%s:armhf\n' "${packages[@]}" | sort -u | tr '\n' ' ')
  if [ ! -e "$cache/packages/stamp" ] || [ "$(cat "$cache/packages/stamp")" != "$wanted" ]; then
    dpkg --print-foreign-architectures | grep -qx armhf ||
      die "armhf is not an architecture of this machine's package manager:" \
        "run 'dpkg --add-architecture armhf && apt-get update' as root"
    closure=" $wanted " todo=$wanted
    while [ -n "$todo" ]; do
      next=""
      # shellcheck disable=SC2086
      for dependency in $(lib_depends $todo); do
        case $closure in *" $dependency "*) continue ;; esac
        closure+="$dependency " next+=" $dependency"
      done
      todo=$next
    done
    rm -rf "$cache/packages"
    mkdir -p "$cache/packages/debs" "$packages_root"
    # shellcheck disable=SC2086
    (cd "$cache/packages/debs" && apt-get download -q -o APT::Sandbox::User=root $closure) >&2 ||
      die "could not download $wanted and the libraries they need"
    for deb in "$cache"/packages/debs/*.deb; do dpkg-deb -x "$deb" "$packages_root"; done
    echo "$wanted" >"$cache/packages/stamp"
  fi
fi

[ -z "$fetch_only" ] || exit 0

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,lib,etc,dev,proc,sys,tmp,var/log}
dpkg-deb --fsys-tarfile "$busybox_deb" | tar -x -O ./bin/busybox >"$root/bin/busybox"
chmod 755 "$root/bin/busybox"
cp "$init" "$root/init"
chmod 755 "$root/init"

for given in "${files[@]}"; do
  source=${given%%:*}
  dest=/bin/$(basename "$source")
  [ "$source" = "$given" ] || dest=${given#*:}
  [ -e "$source" ] || die "no such file: $source"
  mkdir -p "$root$(dirname "$dest")"
  cp -L "$source" "$root$dest"
done

for path in "${takes[@]}"; do
  [ -e "$packages_root$path" ] || die "no $path in the packages (${packages[*]})"
  mkdir -p "$root$(dirname "$path")"
  cp -L "$packages_root$path" "$root$path"
done

# The kernel's modules, each after those it depends on.
modules_dir=$(compgen -G "$cache/kernel/modules/*" | head -n 1)
loaded=" "
add_module() { # add_module NAME
  local name=${1//-/_} file dependency
  case $loaded in *" $name "*) return 0 ;; esac
  # (a module's file may have - where its name has _)
  file=$(find "$modules_dir/kernel" -name "${name//_/[-_]}.ko" -print -quit)
  [ -n "$file" ] || die "the kernel has no module $1"
  for dependency in $(readelf -p .modinfo "$file" | sed -n 's/.*\] *depends=//p' | tr ',' ' '); do
    add_module "$dependency"
  done
  loaded+="$name "
  mkdir -p "$root/lib/modules"
  cp "$file" "$root/lib/modules/$name.ko"
  echo "$name" >>"$root/etc/board-modules"
}
for module in "${modules[@]}"; do add_module "$module"; done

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
    needed=$(readelf -d "$file" 2>/dev/null |
      sed -n 's/.*(NEEDED).*\[\(.*\)\]/\/lib\/\1/p')
    needed+=" "$(readelf -l "$file" 2>/dev/null |
      sed -n 's/.*program interpreter: \(.*\)\]/\1/p')
    dirs="$(readelf -d "$file" 2>/dev/null |
      sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p' | tr ':' ' ') $search_dirs"
    for path in $needed; do
      name=$(basename "$path")
      found=0
      for dir in $dirs; do
        [ -e "$root$dir/$name" ] && found=1
      done
      [ -e "$root$path" ] || [ $found = 1 ] && continue
      if [ -e "$sysroot/lib/$name" ]; then
        mkdir -p "$root$(dirname "$path")"
        cp -L "$sysroot/lib/$name" "$root$path"
        changed=1
        continue
      fi
      for dir in $dirs; do
        [ -e "$packages_root$dir/$name" ] || continue
        mkdir -p "$root$dir"
        cp -L "$packages_root$dir/$name" "$root$dir/$name"
        changed=1
        continue 2
      done
      die "$(basename "$file") needs $name, which is neither given (in one of" \
        "$dirs on the board) nor in $sysroot/lib${packages[*]:+ or the packages (${packages[*]})}"
    done
  done < <(find "$root" -type f ! -path "$root/bin/busybox" ! -path "$root/lib/modules/*" -print0)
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
