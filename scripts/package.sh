#!/usr/bin/env bash
# Builds the Debian packages for amd64 (this machine) and armhf (the ARM
# cross build), each from a tree of its own configured for /usr, into
# build/packages/, and checks them with lintian.
#
# CPack makes the packages: dependencies from dpkg-shlibdeps, the shlibs
# file and ldconfig trigger, stripped files with -dbgsym packages beside
# them. What CPack cannot say, the Multi-Arch field, is added here.
#
# Two builds of one commit give byte-identical packages, wherever the
# source is: file times are the commit's (SOURCE_DATE_EPOCH), build paths
# are mapped out of the debugging information, and the package trees are
# made afresh in one order.
#
# usage: scripts/package.sh [ARCH...]   (default: amd64 armhf); JOBS=N sets the build jobs (default: every CPU)
#        PACKAGE_DIR=DIR scripts/package.sh ...   (default build/packages)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$(dirname "$0")/help.sh"
out=${PACKAGE_DIR:-$root/build/packages}
work=$root/build/package-work
archs=("$@")
[ ${#archs[@]} -gt 0 ] || archs=(amd64 armhf)
for arch in "${archs[@]}"; do
  case $arch in
  amd64 | armhf) ;;
  *)
    echo "package.sh: no build for architecture '$arch' (amd64 or armhf)" >&2
    exit 2
    ;;
  esac
done
mkdir -p "$out" "$work"
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null ||
    stat -c %Y "$root/CMakeLists.txt")
fi
export SOURCE_DATE_EPOCH

# multi_arch PACKAGE: the Multi-Arch value each package has.
multi_arch() {
  case $1 in
  tavrin-ssp-probe) echo foreign ;; # the tool runs wherever; one at a time
  *) echo same ;;                   # libraries, their files and every -dbgsym
  esac
}

# order_control FILE: the fields in Debian's usual order, any others after.
order_control() {
  awk '
    BEGIN { n = split("Package Source Version Architecture Multi-Arch Maintainer Installed-Size Depends Recommends Suggests Section Priority Homepage Auto-Built-Package Package-Type Build-Ids Description", order, " ") }
    /^$/ { next }
    /^[^ \t]/ { field = substr($0, 1, index($0, ":") - 1); seen[++count] = field; text[field] = $0; next }
    { text[field] = text[field] "\n" $0 }
    END {
      for (i = 1; i <= n; i++) if (order[i] in text) { print text[order[i]]; done[order[i]] = 1 }
      for (i = 1; i <= count; i++) if (!(seen[i] in done)) print text[seen[i]]
    }' "$1" >"$1.ordered"
  mv "$1.ordered" "$1"
}

# The armhf C library's package, unpacked (never installed: beside the
# cross toolchain's own copy it would break qemu-arm), for dpkg-shlibdeps
# to find what armhf programs need; fetched once.
armhf_libc() {
  local dir=$work/armhf-libc6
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
# dependencies dpkg-shlibdeps finds, which CPack cannot compute there. A
# -dbgsym package gets its documentation as a link to its package's, as
# Debian's do. The static archive loses its debugging sections. Then every
# directory is 0755, the checksums are made afresh, the fields put in order
# and every time set to the commit's.
finish() {
  local deb=$1 arch=$2 dir package depends strip=strip objcopy=objcopy
  [ "$arch" = armhf ] && strip=arm-linux-gnueabihf-strip objcopy=arm-linux-gnueabihf-objcopy
  dir=$(mktemp -d)
  dpkg-deb -R "$deb" "$dir"
  package=$(sed -n 's/^Package: //p' "$dir/DEBIAN/control")
  sed -i "/^Architecture:/a Multi-Arch: $(multi_arch "$package")" "$dir/DEBIAN/control"
  # One source for all, as lintian groups the packages it checks.
  sed -i "/^Package:/a Source: tavrin-ssp" "$dir/DEBIAN/control"
  if [ "$arch" = armhf ] && [ "$package" = "${package%-dbgsym}" ]; then
    depends=$(armhf_depends "$dir")
    if [ -n "$depends" ] && grep -q '^Depends:' "$dir/DEBIAN/control"; then
      sed -i "s/^Depends: .*/&, $depends/" "$dir/DEBIAN/control"
    elif [ -n "$depends" ]; then
      sed -i "/^Multi-Arch:/a Depends: $depends" "$dir/DEBIAN/control"
    fi
  fi
  if [ "$package" != "${package%-dbgsym}" ]; then
    mkdir -p "$dir/usr/share/doc"
    ln -s "${package%-dbgsym}" "$dir/usr/share/doc/$package"
    find "$dir/usr/lib/debug" -type f -exec chmod 0644 {} +
  fi
  # Archives, not the linker scripts that bear an archive's name.
  find "$dir" -path "$dir/DEBIAN" -prune -o -type f -name '*.a' -print0 |
    while IFS= read -r -d '' archive; do
      [ "$(head -c 7 "$archive")" = '!<arch>' ] && printf '%s\0' "$archive"
    done |
    xargs -0 -r "$strip" --strip-debug --remove-section=.comment --enable-deterministic-archives
  # The compiler's version notes, as Debian's strip takes them off.
  find "$dir" -path "$dir/DEBIAN" -prune -o -path "$dir/usr/lib/debug" -prune -o -type f \
    \( -path "$dir/usr/bin/*" -o -name '*.so.*' \) -print0 |
    xargs -0 -r "$objcopy" --remove-section=.comment
  if [ -s "$dir/DEBIAN/shlibs" ]; then
    for script in postinst postrm; do
      if [ -e "$dir/DEBIAN/$script" ] &&
        ! grep -vqE '^(#|set -e|$|.*ldconfig.*|fi|if .*|then)' "$dir/DEBIAN/$script"; then
        rm "$dir/DEBIAN/$script"
      fi
    done
    echo "activate-noawait ldconfig" >"$dir/DEBIAN/triggers"
    # Both entry points, there since the first version.
    printf '%s\n' "$(cut -d' ' -f1 "$dir/DEBIAN/shlibs").so.$(cut -d' ' -f2 "$dir/DEBIAN/shlibs") $package #MINVER#" \
      "* Build-Depends-Package: libtavrin-ssp-dev" \
      " __stack_chk_fail@Base 1.0.0" " __stack_smash_handler@Base 1.0.0" >"$dir/DEBIAN/symbols"
    chmod 0644 "$dir/DEBIAN/triggers" "$dir/DEBIAN/symbols"
  fi
  find "$dir" -type d -exec chmod 0755 {} +
  (cd "$dir" && find . -path ./DEBIAN -prune -o -type f -print | sed 's|^\./||' |
    LC_ALL=C sort | xargs -r md5sum) >"$dir/DEBIAN/md5sums"
  chmod 0644 "$dir/DEBIAN/md5sums"
  order_control "$dir/DEBIAN/control"
  find "$dir" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  dpkg-deb --root-owner-group -Zxz -b "$dir" "$deb" >/dev/null
  rm -rf "$dir"
}

# The source and build paths, mapped out of what the compiler records.
version=$(sed -n 's/^ *VERSION \([0-9.]*\)$/\1/p' "$root/CMakeLists.txt" | head -n 1)
prefix_map="-ffile-prefix-map=$root=/usr/src/tavrin-ssp-$version"
for arch in "${archs[@]}"; do
  tree=$work/tree-$arch
  options=(-DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF -DTAVRIN_DEBIAN_FILES=ON
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g -DNDEBUG $prefix_map"
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g -DNDEBUG $prefix_map")
  [ "$arch" = armhf ] &&
    options+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/armv7a-cortex-a9.cmake")
  echo "== $arch"
  cmake -S "$root" -B "$tree" "${options[@]}" >/dev/null
  cmake --build "$tree" -j "${JOBS:-$(nproc)}" >/dev/null
  rm -rf "$work/cpack-$arch" "$out"/*_"$arch".deb "$out"/*_"$arch".ddeb
  # CPack's dpkg-shlibdeps finds only this machine's own libraries.
  shlibdeps=ON
  [ "$arch" = amd64 ] || shlibdeps=OFF
  if ! (cd "$tree" && cpack -G DEB -B "$work/cpack-$arch" \
    -D CPACK_DEBIAN_PACKAGE_SHLIBDEPS=$shlibdeps >"$work/cpack-$arch.log" 2>&1); then
    cat "$work/cpack-$arch.log" >&2
    exit 1
  fi
  for deb in "$work/cpack-$arch"/*.deb "$work/cpack-$arch"/*.ddeb; do
    [ -e "$deb" ] || continue
    finish "$deb" "$arch"
    mv "$deb" "$out/"
  done
  rm -rf "$work/cpack-$arch"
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
  # (lintian's own remark on running as root is not about the packages.)
  lintian -EvIL +pedantic --fail-on error,warning "$out"/*_"$arch".deb "$out"/*_"$arch".ddeb \
    2> >(grep -v 'running with root privileges is not recommended' >&2) || status=1
done
exit $status
