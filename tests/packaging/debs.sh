#!/usr/bin/env bash
# Makes the Debian packages from a build tree with CPack and checks their
# fields and contents: the runtime package holds the shared library under
# its SONAME, the development package the rest.
#
# usage: debs.sh BUILD_DIR DEB_ARCH READELF
set -euo pipefail
build_dir=$1 arch=$2 readelf=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")
major=${version%%.*}
failures=0 checks=0

check() { # check DESCRIPTION COMMAND...
  local what=$1
  shift
  checks=$((checks + 1))
  if "$@"; then echo "ok: $what"; else
    echo "FAILED: $what"
    failures=$((failures + 1))
  fi
}
has() { grep -qxF "$1" <<<"$2"; }
lacks() { ! grep -qE "$1" <<<"$2"; }

(cd "$build_dir" && cpack -G DEB -B "$work" >/dev/null)
runtime=$(ls "$work"/libtavrin-ssp"$major"_*.deb)
development=$(ls "$work"/libtavrin-ssp-dev_*.deb)
contents() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./|/|; s| ->.*||'; }

check "runtime package name, version, architecture" test \
  "$(dpkg-deb -f "$runtime" Package Version Architecture | tr '\n' ' ')" = \
  "Package: libtavrin-ssp$major Version: $version Architecture: $arch "
check "development package name, version, architecture" test \
  "$(dpkg-deb -f "$development" Package Version Architecture | tr '\n' ' ')" = \
  "Package: libtavrin-ssp-dev Version: $version Architecture: $arch "
check "development package depends on this very runtime" \
  grep -qF "libtavrin-ssp$major (= $version)" <<<"$(dpkg-deb -f "$development" Depends)"

r=$(contents "$runtime")
d=$(contents "$development")
check "runtime: the library under its SONAME" has "/usr/lib/libtavrin-ssp.so.$major" "$r"
check "runtime: the library itself" has "/usr/lib/libtavrin-ssp.so.$version" "$r"
check "runtime: nothing for development" lacks '\.so$|\.a$|\.h$|cmake|pkgconfig|bin/' "$r"
for f in /usr/include/tavrin/ssp.h /usr/lib/libtavrin-ssp.a /usr/lib/libtavrin-ssp.so \
  /usr/lib/cmake/tavrin-ssp/tavrin-sspConfig.cmake \
  /usr/lib/cmake/tavrin-ssp/tavrin-sspConfigVersion.cmake \
  /usr/lib/pkgconfig/tavrin-ssp.pc /usr/bin/tavrin-ssp-probe \
  /usr/share/man/man1/tavrin-ssp-probe.1; do
  check "development: $f" has "$f" "$d"
done
check "development: no copy of the runtime library" lacks "\.so\.$major" "$d"

dpkg-deb -x "$runtime" "$work/root"
check "runtime: SONAME libtavrin-ssp.so.$major" grep -qF "[libtavrin-ssp.so.$major]" \
  <<<"$("$readelf" -d "$work/root/usr/lib/libtavrin-ssp.so.$version")"
machine=$("$readelf" -h "$work/root/usr/lib/libtavrin-ssp.so.$version" | sed -n 's/ *Machine: *//p')
case $arch in
amd64) check "runtime: x86-64 code" test "$machine" = "Advanced Micro Devices X86-64" ;;
armhf) check "runtime: ARM code" test "$machine" = "ARM" ;;
esac

echo "$((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
