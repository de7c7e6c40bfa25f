#!/usr/bin/env bash
# Installs the build tree, moves the install elsewhere, and builds programs
# of a user's own against it, with CMake's find_package and with pkg-config;
# each is seen to die with the handler's line and record under the probe.
#
# usage: consumers.sh SOURCE_DIR BUILD_DIR C_COMPILER TOOLCHAIN_FILE|- [EMULATOR...]
# (C_COMPILER is one argument: the compiler and any words it needs, such as
# clang's --target)
set -euo pipefail
source_dir=$1 build_dir=$2 toolchain=$4
read -r -a cc <<<"$3"
shift 4
emulator=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build_dir" --prefix "$work/installed" >/dev/null
mv "$work/installed" "$work/moved" # the install must work from anywhere
prefix=$work/moved
# shellcheck source=../check.sh
. "$(dirname "$0")/../check.sh"

# A plain install into a prefix carries none of the Debian packages' own
# files: those are the packages'.
check "a plain install has no lintian overrides, copyright or changelog of the packages" \
  test ! -e "$prefix/share/lintian" -a -z "$(find "$prefix" -name 'changelog*.gz' -o -name copyright)"

observe() { # observe LABEL PROGRAM: the probe's report must show the failure
  local label=$1 program=$2 report
  checks=$((checks + 1))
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
have_pc=true
if ! command -v pkg-config >/dev/null; then
  have_pc=false
  if [ "${CI:-}" = true ]; then
    check "pkg-config is installed (apt-get install pkg-config)" false
  else
    echo "SKIPPED the pkg-config builds: install pkg-config to run them"
  fi
fi
pc() { PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" pkg-config "$@" tavrin-ssp; }
if $have_pc; then
  "${cc[@]}" -fstack-protector-strong $(pc --cflags) "$source_dir/examples/overflow.c" \
    $(pc --libs) -Wl,-rpath,"$(pc --variable=libdir)" -o "$work/pc-shared"
  "${cc[@]}" -fstack-protector-strong $(pc --cflags) "$source_dir/examples/overflow.c" \
    -static $(pc --static --libs) -o "$work/pc-static"
  observe "pkg-config: shared library" "$work/pc-shared"
  observe "pkg-config --static: fully static program" "$work/pc-static"
fi

# Link-time optimisation makes the calls to the handler only when the code
# is generated, after the linker has chosen its inputs: what the targets and
# the .pc file carry must keep the handler all the same.
cc_lto=(-flto)
if "${cc[@]}" --version | grep -q clang && [ "$toolchain" != - ]; then
  cc_lto+=(-fuse-ld=lld) # see the clang builds below
fi
cmake -S "$source_dir/examples/consumer" -B "$work/consumer-lto" \
  -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=ON -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_EXE_LINKER_FLAGS="${cc_lto[*]:1}" \
  -DCMAKE_PREFIX_PATH="$prefix" "${toolchain_args[@]}" >/dev/null
cmake --build "$work/consumer-lto" >/dev/null
check "find_package with LTO builds with -flto" \
  grep -q -- -flto "$work/consumer-lto/CMakeFiles/overflow-static.dir/flags.make"
observe "find_package, LTO: tavrin::ssp" "$work/consumer-lto/overflow-static"
observe "find_package, LTO: tavrin::ssp_shared" "$work/consumer-lto/overflow-shared"

lto_pc() { # lto_pc LABEL OUTPUT COMPILER...: pkg-config's lines, with LTO
  local label=$1 out=$2
  shift 2
  "$@" -O2 -fstack-protector-strong $(pc --cflags) "$source_dir/examples/overflow.c" \
    $(pc --libs) -Wl,-rpath,"$(pc --variable=libdir)" -o "$out-shared"
  "$@" -O2 -fstack-protector-strong $(pc --cflags) "$source_dir/examples/overflow.c" \
    -static $(pc --static --libs) -o "$out-static"
  "$@" -O2 -fstack-protector-strong $(pc --cflags) "$source_dir/examples/overflow.c" \
    "$(pc --variable=archive)" $(pc --variable=archive_options) -o "$out-archive"
  observe "pkg-config, $label: shared library" "$out-shared"
  observe "pkg-config --static, $label: fully static program" "$out-static"
  observe "pkg-config archive variable, $label: dynamic program" "$out-archive"
}
$have_pc && lto_pc "$(basename "${cc[0]}") ${cc_lto[*]}" "$work/pc-lto" "${cc[@]}" "${cc_lto[@]}"
# clang for the same target, where the test run names it.
if ! $have_pc; then
  : # said above
elif [ -n "${TAVRIN_CLANG:-}" ]; then
  read -r -a clang <<<"$TAVRIN_CLANG"
  if [ "$toolchain" = - ]; then
    lto_pc "clang -flto" "$work/pc-clang-lto" "${clang[@]}" -flto
  else
    # The ARM BFD linker of binutils 2.40 aborts on clang's LTO objects
    # (an internal error in its symbol output); lld links them.
    lto_pc "clang -flto, lld" "$work/pc-clang-lto" "${clang[@]}" -flto -fuse-ld=lld
  fi
  lto_pc "clang -flto=thin, lld" "$work/pc-clang-thin" "${clang[@]}" -flto=thin -fuse-ld=lld
elif [ "${CI:-}" = true ]; then
  check "clang is installed (apt-get install clang lld)" false
else
  echo "SKIPPED the clang builds: install clang and lld to run them"
fi

# The names users link by with nothing of ours on the line, as a link line
# copied from elsewhere or a build system that knows only the library's
# name has them: the archive by its path, -ltavrin-ssp, -ltavrin-ssp
# -static, each with link-time optimisation, for every compiler and linker
# that can link it (GCC's LTO objects need its own linker plugin, which lld
# has not; under the ARM BFD linker of binutils 2.40 clang's LTO aborts).
bare() { # bare LABEL COMPILER...: each name, each LTO mode the compiler has
  local label=$1 lto form out lib=$prefix/lib
  shift
  local modes=(-flto)
  "$1" --version | grep -q clang && modes+=(-flto=thin)
  for lto in "${modes[@]}"; do
    for form in path dynamic static; do
      out=$work/bare-$(tr -c 'a-z0-9' - <<<"$label$lto$form")
      case $form in
      path) "$@" -O2 -fstack-protector-strong "$lto" "$source_dir/examples/overflow.c" \
        "$lib/libtavrin-ssp.a" -o "$out" ;;
      dynamic) "$@" -O2 -fstack-protector-strong "$lto" "$source_dir/examples/overflow.c" \
        -L"$lib" -ltavrin-ssp -Wl,-rpath,"$lib" -o "$out" ;;
      static) "$@" -O2 -fstack-protector-strong "$lto" "$source_dir/examples/overflow.c" \
        -static -L"$lib" -ltavrin-ssp -o "$out" ;;
      esac
      observe "bare link, $label $lto, $form" "$out"
    done
  done
}
bare "$(basename "${cc[0]}"), BFD ld" "${cc[@]}" -fuse-ld=bfd
if [ -n "${TAVRIN_CLANG:-}" ]; then
  read -r -a clang <<<"$TAVRIN_CLANG"
  [ "$toolchain" = - ] && bare "clang, BFD ld" "${clang[@]}" -fuse-ld=bfd
  bare "clang, lld" "${clang[@]}" -fuse-ld=lld
fi
check "a bare -ltavrin-ssp leaves the library needed" \
  grep -qF "[libtavrin-ssp.so.1]" <<<"$("$(sed -n 's/^CMAKE_READELF:FILEPATH=//p' \
    "$build_dir/CMakeCache.txt")" -d \
    "$work/bare-$(tr -c 'a-z0-9' - <<<"$(basename "${cc[0]}"), BFD ld-fltodynamic")")"

# The ARM post-mortem recipe (docs/adopt.md) for a library installed outside the
# sysroot (this prefix): the core of a program linked with it, read with
# its own line.
if [ "$toolchain" != - ] && command -v gdb-multiarch >/dev/null; then
  server=$work/server
  mkdir -p "$work/cores"
  "${cc[@]}" -g -O0 -no-pie -fstack-protector-strong -I"$prefix/include" \
    "$source_dir/examples/overflow.c" -L"$prefix/lib" -ltavrin-ssp -Wl,-rpath,"$prefix/lib" \
    -o "$server"
  core=$("${emulator[@]}" "$prefix/bin/tavrin-ssp-probe" --core-dir "$work/cores" \
    "${emulator[@]}" "$server" 'far too long for eight bytes' | sed -n 's/^core: //p')
  recipe=$(grep -m 1 "^gdb-multiarch .*set solib-search-path PREFIX/lib" "$source_dir/docs/adopt.md" || true)
  check "docs/adopt.md gives the recipe for a library outside the sysroot" test -n "$recipe"
  check "the program left its core" test -s "$core"
  recipe=${recipe//PREFIX/$prefix}
  recipe=${recipe//.\/server/$server}
  recipe=${recipe//qemu_server_\*.core/$core}
  backtrace=$(eval "${recipe/gdb-multiarch/gdb-multiarch -nx -batch -ex bt}" 2>&1)
  frames=$(grep -E '^#[0-9]+ ' <<<"$backtrace" | sed 's/^#[0-9]* *//' | uniq)
  check "the recipe's backtrace goes through __stack_chk_fail" \
    grep -qE '__stack_chk_fail \(\)' <<<"$frames"
  check "the recipe's backtrace reaches the damaged function below the handler" \
    grep -qE '^0x[0-9a-f]+ in greet \(' <<<"$(sed -n '/__stack_chk_fail/,$p' <<<"$frames")"
  [ "$failures" -eq 0 ] || echo "$backtrace"
fi

$have_pc && check "pkg-config version is the project's" test "$(pc --modversion)" = \
  "$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")"

# A C program in a C and C++ project, by component, in a build type the
# install was not built in: linked as C, no C++ runtime among what it needs.
cmake -S "$source_dir/tests/packaging/c_consumer" -B "$work/c_consumer" \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_PREFIX_PATH="$prefix" "${toolchain_args[@]}" >/dev/null
cmake --build "$work/c_consumer" >/dev/null
readelf=$(sed -n 's/^CMAKE_READELF:FILEPATH=//p' "$build_dir/CMakeCache.txt")
for kind in static shared; do
  needed=$("${readelf:-readelf}" -d "$work/c_consumer/c-$kind" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  check "C consumer ($kind): needs no C++ runtime: $(tr '\n' ' ' <<<"$needed")" \
    test -z "$(grep -E 'libstdc\+\+|libgcc_s|libm\.so' <<<"$needed")"
  observe "C consumer by component ($kind, Debug build)" "$work/c_consumer/c-$kind"
done

# A component it does not have: find_package fails and names it.
if message=$(cmake -S "$source_dir/tests/packaging/missing_component" \
  -B "$work/missing_component" -DCMAKE_PREFIX_PATH="$prefix" \
  "${toolchain_args[@]}" 2>&1); then
  check "a missing component fails" false
else
  check "a missing component fails with the whole message" \
    grep -qF "tavrin-ssp has no component 'dynamic': its components are 'static' (tavrin::ssp) and 'shared' (tavrin::ssp_shared)" \
    <<<"$(tr -s '\n ' '  ' <<<"$message")"
fi

checks_done
