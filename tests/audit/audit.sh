#!/usr/bin/env bash
# Inspects the built unit object and the shared library for what a failure
# handler must and must not hold: symbols, sections, relocations, needed
# libraries, and on ARM the build attributes.
#
# usage: audit.sh READELF OBJDUMP UNIT_OBJECT SHARED_LIBRARY SONAME ARCH
set -u
readelf=$1 objdump=$2 unit=$3 library=$4 soname=$5 arch=$6
# shellcheck source=../check.sh
. "$(dirname "$0")/../check.sh"

# Every line of a listing matches a pattern (and there is at least one).
all_match() { # all_match PATTERN TEXT
  [ -n "$2" ] && ! grep -qvE "$1" <<<"$2"
}
none_match() { # none_match PATTERN TEXT
  ! grep -qE "$1" <<<"$2"
}
equal() { # equal EXPECTED ACTUAL
  if [ "$1" != "$2" ]; then
    printf '  expected: %s\n  actual:   %s\n' "$1" "$2" | tr '\n' ' ' | sed 's/ $/\n/'
    return 1
  fi
}

# --- the unit's object -------------------------------------------------------
sections=$("$readelf" -SW "$unit" | sed -n 's/^ *\[ *[0-9]*\] //p' | awk '{print $1, $5}')
empty_or_absent() { # empty_or_absent SECTION
  local size
  size=$(awk -v s="$1" '$1 == s {print $2}' <<<"$sections")
  [ -z "$size" ] || [ $((16#$size)) -eq 0 ]
}
check "unit: no .data bytes" empty_or_absent .data
check "unit: no .bss bytes" empty_or_absent .bss
check "unit: no constructors, thread-local data or C++ exception tables" \
  none_match '^(\.init_array|\.ctors|\.tdata|\.tbss|\.gcc_except_table|\.ARM\.extab)' "$sections"

symbols=$("$readelf" -sW "$unit" | awk 'NR > 3 && $8 != "" {print $5, $6, $7, $4, $8}')
defined_globals=$(awk '$1 != "LOCAL" && $3 != "UND" {print $5, $4, $1, $2}' <<<"$symbols" | sort)
check "unit: defines exactly the two entry points, global protected functions" \
  equal "$(printf '%s\n' '__stack_chk_fail FUNC GLOBAL PROTECTED' '__stack_smash_handler FUNC GLOBAL PROTECTED')" \
  "$defined_globals"
undefined=$(awk '$3 == "UND" && $5 != "" {print $5, $2}' <<<"$symbols")
check "unit: needs only hidden __GI_ aliases and __tavrin_progname" \
  all_match '^(__GI_[A-Za-z0-9_]+|__tavrin_progname) HIDDEN$' "$undefined"
check "unit: no stack guard, C++ runtime or unwinder symbol" \
  none_match '__stack_chk_guard|__stack_chk_fail_local|__cxa_|__gxx_|_Unwind_|^_Z' \
  "$(awk '$1 != "LOCAL" {print $5}' <<<"$symbols")"
check "unit: the ssp_ routines have no external symbol" \
  none_match '^GLOBAL .* ssp_|^WEAK .* ssp_' "$symbols"

relocations=$("$readelf" -rW "$unit")
text_relocations=$(awk '/^Relocation section/ {keep = ($3 ~ /\.rela?\.text/)} keep && /^[0-9a-f]+ / {print $3, $5}' <<<"$relocations")
check "unit: text relocations name only the aliases, the program name and local sections" \
  all_match '^[A-Z0-9_]+ (__GI_[A-Za-z0-9_]+|__tavrin_progname|\.[A-Za-z0-9_.]+)$' "$text_relocations"
check "unit: no absolute relocation in code (position-independent)" \
  none_match '^(R_X86_64_64|R_X86_64_32|R_X86_64_32S|R_ARM_ABS32|R_ARM_MOVW_ABS_NC|R_ARM_THM_MOVW_ABS_NC) ' "$text_relocations"

disassembly=$("$objdump" -d "$unit")
case $arch in
x86_64)
  check "unit: no thread-pointer load (where x86-64 keeps the stack guard)" \
    none_match '%fs:' "$disassembly"
  # A debugger walks from the handler back into the program with these.
  check "unit: asynchronous unwind tables (.eh_frame)" \
    grep -qE '^\.eh_frame [0-9a-f]*[1-9a-f]' <<<"$sections"
  ;;
arm)
  attributes=$("$readelf" -A "$unit")
  # GCC records -mcpu=cortex-a9 as ARMv7-A with the A9's multiprocessing
  # and security extensions rather than by name.
  check "unit: built for the Cortex-A9 (multiprocessing extension)" \
    grep -qE 'Tag_MPextension_use: Allowed' <<<"$attributes"
  check "unit: ARMv7 architecture" grep -qE 'Tag_CPU_arch: v7$' <<<"$attributes"
  check "unit: Thumb-2 code" grep -qE 'Tag_THUMB_ISA_use: Thumb-2' <<<"$attributes"
  check "unit: VFPv3-D16 floating point" grep -qE 'Tag_FP_arch: VFPv3-D16' <<<"$attributes"
  check "unit: hard-float calling convention" grep -qE 'Tag_ABI_VFP_args: VFP registers' <<<"$attributes"
  check "unit: no NEON required" none_match 'Tag_Advanced_SIMD_arch: NEON' "$attributes"
  # ARM's unwind tables name the exception personality routines, which
  # would bring libgcc_s along. (clang marks each function "cannot unwind"
  # in .ARM.exidx, which needs no personality routine.)
  check "unit: no ARM unwind opcodes or personality routine" \
    none_match '^\.ARM\.extab|__aeabi_unwind_cpp_pr' \
    "$sections
$(awk '{print $5}' <<<"$symbols")"
  check "unit: the entry points are Thumb code (odd addresses)" \
    all_match '^[0-9a-f]*[13579bdf]$' "$("$readelf" -sW "$unit" | awk '$4 == "FUNC" && $5 == "GLOBAL" {print $2}')"
  ;;
esac

# --- the shared library --------------------------------------------------------
dynamic=$("$readelf" -dW "$library")
exported=$("$readelf" --dyn-syms -W "$library" | awk 'NR > 3 && $7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") {print $8}' | sed 's/@.*//' | sort)
check "library: exports exactly the two entry points" \
  equal "$(printf '%s\n' __stack_chk_fail __stack_smash_handler)" "$exported"
check "library: SONAME $soname" grep -qF "Library soname: [$soname]" <<<"$dynamic"
check "library: needs the C library alone" \
  equal "Shared library: [libc.so.6]" "$(grep -o 'Shared library: \[.*\]' <<<"$dynamic")"
check "library: no text relocations" none_match 'TEXTREL' "$dynamic"
check "library: bound at load time" grep -qE '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic"
imported=$("$readelf" --dyn-syms -W "$library" | awk 'NR > 3 && $7 == "UND" {print $8}')
check "library: imports no stack guard, C++ runtime or unwinder symbol" \
  none_match '__stack_chk_guard|__cxa_(begin|end|throw|guard|atexit|pure)|__gxx_|_Unwind_|^_Z' "$imported"

# Every service of the failure path is the runtime's own but the directed
# signal, whose frame a debugger names in the core; the weak start-up hooks
# are the toolchain's.
check "library: the one C library function it calls is tgkill" \
  equal "tgkill" "$("$readelf" --dyn-syms -W "$library" |
    awk 'NR > 3 && $7 == "UND" && $5 == "GLOBAL" {print $8}' | sed 's/@.*//')"

checks_done
