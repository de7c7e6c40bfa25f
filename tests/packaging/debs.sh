#!/usr/bin/env bash
# Builds the Debian packages of both architectures (scripts/package.sh, with
# lintian), installs them side by side into a scratch root with dpkg (its
# database and log kept there, never the machine's), and checks what a
# packager and a cross-building user rely on: each library in its triplet
# directory, the development links pointing at their own architecture, the
# dependencies as computed, and programs built from the installed tree.
#
# usage: debs.sh SOURCE_DIR PROBE
set -euo pipefail
source_dir=$1 probe=$2
out=$source_dir/build/packages
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=../check.sh
. "$(dirname "$0")/../check.sh"

# What making and checking the packages needs; skipped without it, except
# under CI.
missing=""
for tool in lintian dpkg-shlibdeps dpkg-architecture arm-linux-gnueabihf-g++ qemu-arm; do
  command -v "$tool" >/dev/null || missing="$missing $tool"
done
if [ -n "$missing" ]; then
  echo "the packages cannot be made and checked here: missing$missing" \
    "(Debian: lintian dpkg-dev g++-arm-linux-gnueabihf qemu-user)"
  [ "${CI:-}" = true ] && exit 1
  exit 77
fi

# One time for both builds below, as a commit's would be.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(date +%s)}
if ! "$source_dir/scripts/package.sh" >"$work/package.log" 2>&1; then
  cat "$work/package.log"
  check "scripts/package.sh builds both architectures, lintian clean" false
  checks_done
  exit 1
fi
check "scripts/package.sh builds both architectures, lintian clean" true
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$source_dir/build/package-work/tree-amd64/CMakeCache.txt")
major=${version%%.*}
packages=("$out"/*.deb "$out"/*.ddeb)

check "build/packages holds the packages alone" \
  test -z "$(find "$out" -mindepth 1 ! -name '*.deb' ! -name '*.ddeb')"
for deb in "${packages[@]}"; do
  name=$(basename "$deb")
  check "$name: every directory 0755, the root included" \
    test -z "$(dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && $1 != "drwxr-xr-x"')"
  check "$name: md5sums lists every file by its path in the package" \
    test "$(dpkg-deb -I "$deb" md5sums | awk '{print $2}' | LC_ALL=C sort)" = \
    "$(dpkg-deb -c "$deb" | awk '$1 ~ /^-/ {sub(/^\.\//, "", $6); print $6}' | LC_ALL=C sort)"
  check "$name: Package is the first field" \
    test "$(dpkg-deb -f "$deb" | head -n 1 | cut -d: -f1)" = Package
done
for ddeb in "$out"/*.ddeb; do
  package=$(dpkg-deb -f "$ddeb" Package)
  check "$package: Multi-Arch same" test "$(dpkg-deb -f "$ddeb" Multi-Arch)" = same
  check "$package: its documentation is its package's" \
    grep -qE "\./usr/share/doc/$package -> ${package%-dbgsym}\$" <<<"$(dpkg-deb -c "$ddeb")"
done
for arch in amd64 armhf; do
  dpkg-deb -x "$out/libtavrin-ssp-dev_${version}_$arch.deb" "$work/dev-$arch"
  check "$arch: the static archive has no debugging sections" \
    test -z "$(find "$work/dev-$arch" -name '*.a' ! -name libtavrin-ssp.a -exec objdump -h {} + |
      grep -F .debug_)"
done

# The same commit built again from another directory: the same bytes.
copy=$work/elsewhere/tavrin-ssp
mkdir -p "$copy"
tar -C "$source_dir" --exclude=./build --exclude=./.git -cf - . | tar -C "$copy" -xf -
if PACKAGE_DIR=$work/again "$copy/scripts/package.sh" >"$work/again.log" 2>&1; then
  for deb in "${packages[@]}"; do
    check "$(basename "$deb"): byte-identical when built again elsewhere" \
      cmp -s "$deb" "$work/again/$(basename "$deb")"
  done
else
  cat "$work/again.log"
  check "the packages build again from another directory" false
fi
rm -rf "$copy"

root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/log"
: >"$root/var/lib/dpkg/status"
dpkg_root() { dpkg --root="$root" --log="$root/var/log/dpkg.log" "$@"; }
dpkg_root --add-architecture armhf
# The C library is not in the scratch root: its dependency is checked below.
install_all() {
  dpkg_root --force-depends -i \
    "$out"/libtavrin-ssp"$major"_"$version"_{amd64,armhf}.deb \
    "$out"/libtavrin-ssp-dev_"$version"_{amd64,armhf}.deb \
    "$out"/tavrin-ssp-probe_"$version"_amd64.deb >"$work/dpkg.log" 2>&1
}
check "both architectures install side by side" install_all || cat "$work/dpkg.log"
installed=$(dpkg_root -l | awk '/^ii/ {print $2}' | sort | tr '\n' ' ')
check "dpkg lists them all: $installed" test "$installed" = \
  "libtavrin-ssp-dev:amd64 libtavrin-ssp-dev:armhf libtavrin-ssp$major:amd64 libtavrin-ssp$major:armhf tavrin-ssp-probe "

for arch in amd64 armhf; do
  triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
  lib=$root/usr/lib/$triplet
  case $arch in
  amd64) machine="Advanced Micro Devices X86-64" readelf=readelf ;;
  armhf) machine="ARM" readelf=arm-linux-gnueabihf-readelf ;;
  esac
  so=$lib/libtavrin-ssp.so.$version
  check "$arch: library in /usr/lib/$triplet, $machine code" \
    test "$("$readelf" -h "$so" | sed -n 's/ *Machine: *//p')" = "$machine"
  check "$arch: SONAME libtavrin-ssp.so.$major" \
    grep -qF "[libtavrin-ssp.so.$major]" <<<"$("$readelf" -d "$so")"
  check "$arch: the -dev name is a linker script naming the library by its SONAME" \
    grep -qxF "INPUT(libtavrin-ssp-needed.a libtavrin-ssp.so.$major)" "$lib/libtavrin-ssp.so"
  check "$arch: the member that keeps the library needed refers to the handler, $machine code" \
    test "$("$readelf" -h "$lib/libtavrin-ssp-needed.a" | sed -n 's/ *Machine: *//p')" = "$machine" \
    -a -n "$("$readelf" -s "$lib/libtavrin-ssp-needed.a" | grep -E 'UND __stack_smash_handler$')"
  check "$arch: the archive's name is a linker script naming the archive" \
    grep -qxF "INPUT(libtavrin-ssp_pic.a)" "$lib/libtavrin-ssp.a"
  check "$arch: ldconfig passes the linker scripts by without a word" \
    test -z "$(ldconfig -N -n -v "$lib" 2>&1 | grep -E 'libtavrin-ssp(\.so|\.a|-needed\.a)( |:|$)')"
  check "$arch: ar reads the archive itself" \
    grep -qx "ssp.cpp.o" <<<"$(ar t "$lib/libtavrin-ssp_pic.a")"
  check "$arch: archive, CMake and pkg-config files in the triplet directory" \
    test -f "$lib/libtavrin-ssp_pic.a" -a -f "$lib/cmake/tavrin-ssp/tavrin-sspConfig.cmake" \
    -a -f "$lib/pkgconfig/tavrin-ssp.pc"
  # The newest C library version the library and the probe need is the one
  # their packages depend on.
  for package in libtavrin-ssp$major tavrin-ssp-probe; do
    deb=$out/${package}_${version}_$arch.deb
    dpkg-deb -x "$deb" "$work/x-$package-$arch"
    needs=$(find "$work/x-$package-$arch" -type f \( -name '*.so.*' -o -path '*/bin/*' \) \
      -exec "$readelf" -V {} + | grep -oE 'GLIBC_[0-9.]+' | sed 's/GLIBC_//' | sort -V | tail -n 1)
    check "$arch $package: Depends libc6 (>= $needs), as its binaries need" \
      grep -qF "libc6 (>= $needs)" <<<"$(dpkg-deb -f "$deb" Depends)"
    check "$arch $package: Multi-Arch $( [ "$package" = tavrin-ssp-probe ] && echo foreign || echo same)" \
      test "$(dpkg-deb -f "$deb" Multi-Arch)" = \
      "$([ "$package" = tavrin-ssp-probe ] && echo foreign || echo same)"
  done
  check "$arch: shlibs file for programs built against the library" \
    test "$(dpkg-deb -I "$out/libtavrin-ssp${major}_${version}_$arch.deb" shlibs)" = \
    "libtavrin-ssp $major libtavrin-ssp$major (>= $version)"
  check "$arch: a -dbgsym package beside the library" \
    test -e "$out/libtavrin-ssp$major-dbgsym_${version}_$arch.ddeb"

  # Programs of a user's own, built from the packaged tree.
  toolchain=() emulator=() cc=cc
  if [ "$arch" = armhf ]; then
    toolchain=(-DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/toolchains/armv7a-cortex-a9.cmake")
    emulator=(qemu-arm -L /usr/arm-linux-gnueabihf)
    cc=arm-linux-gnueabihf-gcc
  fi
  consumer=$work/consumer-$arch
  cmake -S "$source_dir/examples/consumer" -B "$consumer" -DCMAKE_PREFIX_PATH="$root/usr" \
    "${toolchain[@]}" >/dev/null && cmake --build "$consumer" >/dev/null
  pc() { PKG_CONFIG_LIBDIR=$lib/pkgconfig pkg-config "$@" tavrin-ssp; }
  "$cc" -fstack-protector-strong $(pc --cflags) "$source_dir/examples/overflow.c" \
    -static $(pc --static --libs) -o "$work/pc-$arch"
  for program in "$consumer/overflow-static" "$consumer/overflow-shared" "$work/pc-$arch"; do
    run=("${emulator[@]}")
    [ ${#emulator[@]} -gt 0 ] && run+=(-E "LD_LIBRARY_PATH=$lib")
    [ ${#emulator[@]} -eq 0 ] && run=(env "LD_LIBRARY_PATH=$lib")
    report=$("$probe" "${run[@]}" "$program" 'far too long for eight bytes')
    check "$arch: $(basename "$program") from the packaged tree reports and aborts" \
      grep -qE '^  <14>ssp\[[0-9]+\]: stack smashing detected: .* terminated\(\)$' <<<"$report"
    grep -qxF "end: killed by SIGABRT" <<<"$report" || {
      echo "$report"
      failures=$((failures + 1))
    }
  done
done

# The post-mortem recipe (docs/adopt.md), as a board developer follows it: the
# target's root (its C library, and the packages unpacked into it as an
# image builder does, the -dbgsym one among them), the core of an ARM
# program linked with the packaged library, and the recipe's own
# gdb-multiarch line, read from docs/adopt.md.
if command -v gdb-multiarch >/dev/null; then
  target=$work/target
  mkdir -p "$target/lib" "$work/cores"
  cp -a /usr/arm-linux-gnueabihf/lib "$target/lib/arm-linux-gnueabihf"
  ln -s arm-linux-gnueabihf/ld-linux-armhf.so.3 "$target/lib/ld-linux-armhf.so.3"
  for deb in libtavrin-ssp${major}_${version}_armhf.deb libtavrin-ssp-dev_${version}_armhf.deb \
    libtavrin-ssp${major}-dbgsym_${version}_armhf.ddeb; do
    dpkg-deb -x "$out/$deb" "$target"
  done
  arm-linux-gnueabihf-gcc -g -O0 -no-pie -fstack-protector-strong -I"$target/usr/include" \
    "$source_dir/examples/overflow.c" -L"$target/usr/lib/arm-linux-gnueabihf" -ltavrin-ssp \
    -o "$work/server"
  core=$("$probe" --core-dir "$work/cores" qemu-arm -L "$target" "$work/server" \
    'far too long for eight bytes' | sed -n 's/^core: //p')
  recipe=$(grep -m 1 "^gdb-multiarch -iex 'set sysroot ROOT'" "$source_dir/docs/adopt.md" || true)
  check "docs/adopt.md gives the recipe for a target's root" test -n "$recipe"
  check "the program left its core" test -s "$core"
  recipe=${recipe//ROOT/$target}
  recipe=${recipe//.\/server/$work/server}
  recipe=${recipe//CORE/$core}
  backtrace=$(eval "${recipe/gdb-multiarch/gdb-multiarch -nx -batch -ex bt}" 2>&1)
  frames=$(grep -E '^#[0-9]+ ' <<<"$backtrace" | sed 's/^#[0-9]* *//' | uniq)
  check "the recipe's backtrace starts in tgkill" grep -qE '^0x[0-9a-f]+ in tgkill \(\)' <<<"$frames"
  check "the recipe's backtrace shows __stack_chk_fail at its source line" \
    grep -qE '__stack_chk_fail \(\) at .*src/ssp\.cpp:[0-9]+$' <<<"$frames"
  check "the recipe's backtrace reaches the damaged function below the handler" \
    grep -qE '^0x[0-9a-f]+ in greet \(' <<<"$(sed -n '/__stack_chk_fail/,$p' <<<"$frames")"
  [ "$failures" -eq 0 ] || echo "$backtrace"
elif [ "${CI:-}" = true ]; then
  check "gdb-multiarch is installed (apt-get install gdb-multiarch)" false
fi

checks_done
