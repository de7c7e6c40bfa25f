#!/usr/bin/env bash
# Installs the build tree, moves the install elsewhere, and builds programs
# of a user's own against it, with CMake's find_package and with pkg-config;
# each is seen to die with the handler's line and record under the probe.
#
# usage: consumers.sh SOURCE_DIR BUILD_DIR C_COMPILER TOOLCHAIN_FILE|- [EMULATOR...]
set -euo pipefail
source_dir=$1 build_dir=$2 cc=$3 toolchain=$4
shift 4
emulator=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build_dir" --prefix "$work/installed" >/dev/null
mv "$work/installed" "$work/moved" # the install must work from anywhere
prefix=$work/moved
failures=0

observe() { # observe LABEL PROGRAM: the probe's report must show the failure
  local label=$1 program=$2 report
  report=$("${emulator[@]}" "$prefix/bin/tavrin-ssp-probe" "${emulator[@]}" "$program" \
    'far too long for eight bytes')
  local text="stack smashing detected: $program terminated()"
  if grep -qxF "  $text" <<<"$report" &&
    grep -qE "^  <14>ssp\[[0-9]+\]: $(sed 's/[][\.*^$()+?{}|/]/\\&/g' <<<"$text")$" <<<"$report" &&
    grep -qxF "end: killed by SIGABRT" <<<"$report"; then
    echo "ok: $label"
  else
    echo "FAILED: $label"
    sed 's/^/  | /' <<<"$report"
    failures=$((failures + 1))
  fi
}

toolchain_args=()
[ "$toolchain" = - ] || toolchain_args=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
cmake -S "$source_dir/examples/consumer" -B "$work/consumer" \
  -DCMAKE_PREFIX_PATH="$prefix" "${toolchain_args[@]}" >/dev/null
cmake --build "$work/consumer" >/dev/null
observe "find_package: tavrin::ssp (static archive)" "$work/consumer/overflow-static"
observe "find_package: tavrin::ssp_shared (shared library)" "$work/consumer/overflow-shared"

# pkg-config, looking at this install alone.
pc() { PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" pkg-config "$@" tavrin-ssp; }
"$cc" -fstack-protector-strong $(pc --cflags) "$source_dir/examples/overflow.c" \
  $(pc --libs) -Wl,-rpath,"$(pc --variable=libdir)" -o "$work/pc-shared"
"$cc" -fstack-protector-strong $(pc --cflags) "$source_dir/examples/overflow.c" \
  -static $(pc --static --libs) -o "$work/pc-static"
observe "pkg-config: shared library" "$work/pc-shared"
observe "pkg-config --static: fully static program" "$work/pc-static"
if [ "$(pc --modversion)" = "$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")" ]; then
  echo "ok: pkg-config version is the project's"
else
  echo "FAILED: pkg-config version $(pc --modversion)"
  failures=$((failures + 1))
fi

echo "$((5 - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
