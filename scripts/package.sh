#!/usr/bin/env bash
# Builds the Debian packages for amd64 (this machine) and armhf (the ARM
# cross build), each from a tree of its own configured for /usr, into
# build/packages/, and checks them with lintian.
#
# CPack makes the packages: dependencies from dpkg-shlibdeps, the shlibs
# file and ldconfig trigger, stripped files with -dbgsym packages beside
# them. What CPack cannot say, the Multi-Arch field, is added here.
#
# usage: scripts/package.sh [ARCH...]   (default: amd64 armhf)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build/packages
archs=("$@")
[ ${#archs[@]} -gt 0 ] || archs=(amd64 armhf)
mkdir -p "$out"

# multi_arch PACKAGE: the Multi-Arch value each package has.
multi_arch() {
  case $1 in
  tavrin-ssp-probe) echo foreign ;; # the tool runs wherever; one at a time
  *) echo same ;;                   # libraries and their files, co-installable
  esac
}

# The armhf C library's package, unpacked (never installed: beside the
# cross toolchain's own copy it would break qemu-arm), for dpkg-shlibdeps
# to find what armhf programs need; fetched once.
armhf_libc() {
  local dir=$out/armhf-libc6
  if [ ! -e "$dir/debian/libc6/DEBIAN/symbols" ]; then
    rm -rf "$dir"
    mkdir -p "$dir/debian"
    (cd "$dir" && apt-get download libc6:armhf >/dev/null 2>&1) || {
      echo "package.sh: cannot fetch libc6:armhf (as root: dpkg --add-architecture armhf; apt-get update)" >&2
      exit 1
    }
    dpkg-deb -x "$dir"/libc6_*_armhf.deb "$dir/debian/libc6"
    dpkg-deb -e "$dir"/libc6_*_armhf.deb "$dir/debian/libc6/DEBIAN"
    printf 'Source: tavrin-ssp\n\nPackage: tavrin-ssp\nArchitecture: any\n' >"$dir/debian/control"
  fi
  echo "$dir"
}

# armhf_depends DIR: the C library dependency of the ELF objects in an
# unpacked package, as dpkg-shlibdeps computes it.
armhf_depends() {
  local dir=$1 libc binaries=()
  libc=$(armhf_libc)
  while IFS= read -r -d '' file; do
    arm-linux-gnueabihf-readelf -d "$file" 2>/dev/null | grep -q NEEDED && binaries+=("$file")
  done < <(find "$dir" -path "$dir/DEBIAN" -prune -o -type f -print0)
  [ ${#binaries[@]} -gt 0 ] || return 0
  (cd "$libc" && DEB_HOST_ARCH=armhf dpkg-shlibdeps -O -Sdebian/libc6 "${binaries[@]}" 2>/dev/null) |
    sed -n 's/^shlibs:Depends=//p'
}

# finish DEB ARCH: adds the Multi-Arch field to the package's control file and,
# for a shared library, replaces the maintainer scripts CPack writes, which
# only run ldconfig, with dpkg's ldconfig trigger; for armhf, adds the
# dependencies dpkg-shlibdeps finds, which CPack cannot compute there.
finish() {
  local deb=$1 arch=$2 dir package depends
  dir=$(mktemp -d)
  dpkg-deb -R "$deb" "$dir"
  package=$(sed -n 's/^Package: //p' "$dir/DEBIAN/control")
  sed -i "/^Architecture:/a Multi-Arch: $(multi_arch "${package%-dbgsym}")" "$dir/DEBIAN/control"
  if [ "$arch" = armhf ] && [ "$package" = "${package%-dbgsym}" ]; then
    depends=$(armhf_depends "$dir")
    if [ -n "$depends" ] && grep -q '^Depends:' "$dir/DEBIAN/control"; then
      sed -i "s/^Depends: .*/&, $depends/" "$dir/DEBIAN/control"
    elif [ -n "$depends" ]; then
      sed -i "/^Multi-Arch:/a Depends: $depends" "$dir/DEBIAN/control"
    fi
  fi
  if [ -s "$dir/DEBIAN/shlibs" ]; then
    for script in postinst postrm; do
      if [ -e "$dir/DEBIAN/$script" ] &&
        ! grep -vqE '^(#|set -e|$|.*ldconfig.*|fi|if .*|then)' "$dir/DEBIAN/$script"; then
        rm "$dir/DEBIAN/$script"
      fi
    done
    echo "activate-noawait ldconfig" >"$dir/DEBIAN/triggers"
    chmod 0644 "$dir/DEBIAN/triggers"
  fi
  dpkg-deb --root-owner-group -Zxz -b "$dir" "$deb" >/dev/null
  rm -rf "$dir"
}

for arch in "${archs[@]}"; do
  tree=$out/tree-$arch
  options=(-DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo)
  case $arch in
  amd64) ;;
  armhf) options+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/armv7a-cortex-a9.cmake") ;;
  *)
    echo "package.sh: no build for architecture '$arch'" >&2
    exit 2
    ;;
  esac
  echo "== $arch"
  cmake -S "$root" -B "$tree" "${options[@]}" >/dev/null
  cmake --build "$tree" -j "$(nproc)" >/dev/null
  rm -rf "$out/cpack-$arch"
  # CPack's dpkg-shlibdeps finds only this machine's own libraries.
  shlibdeps=ON
  [ "$arch" = amd64 ] || shlibdeps=OFF
  (cd "$tree" && cpack -G DEB -B "$out/cpack-$arch" \
    -D CPACK_DEBIAN_PACKAGE_SHLIBDEPS=$shlibdeps >/dev/null)
  for deb in "$out/cpack-$arch"/*.deb "$out/cpack-$arch"/*.ddeb; do
    [ -e "$deb" ] || continue
    finish "$deb" "$arch"
    mv "$deb" "$out/"
  done
  rm -rf "$out/cpack-$arch"
done
for deb in "$out"/*.deb "$out"/*.ddeb; do
  [ -e "$deb" ] && echo "  ${deb#"$out"/}"
done

if ! command -v lintian >/dev/null; then
  echo "package.sh: lintian is not installed (Debian: apt-get install lintian)" >&2
  exit 1
fi
echo "== lintian -EvIL +pedantic"
status=0
for arch in "${archs[@]}"; do
  lintian -EvIL +pedantic --fail-on error,warning "$out"/*_"$arch".deb || status=1
done
exit $status
