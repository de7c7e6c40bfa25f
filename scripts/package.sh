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

# finish DEB: adds the Multi-Arch field to the package's control file and,
# for a shared library, replaces the maintainer scripts CPack writes, which
# only run ldconfig, with dpkg's ldconfig trigger.
finish() {
  local deb=$1 dir package
  dir=$(mktemp -d)
  dpkg-deb -R "$deb" "$dir"
  package=$(sed -n 's/^Package: //p' "$dir/DEBIAN/control")
  package=${package%-dbgsym}
  sed -i "/^Architecture:/a Multi-Arch: $(multi_arch "$package")" "$dir/DEBIAN/control"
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
  # dpkg-shlibdeps reads the host architecture from the environment.
  (cd "$tree" && DEB_HOST_ARCH=$arch cpack -G DEB -B "$out/cpack-$arch" >/dev/null)
  for deb in "$out/cpack-$arch"/*.deb "$out/cpack-$arch"/*.ddeb; do
    [ -e "$deb" ] || continue
    finish "$deb"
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
