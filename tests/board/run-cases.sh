#!/usr/bin/env bash
# The ARM build's call-sequence and end-to-end tests, run once more on an
# emulated Cortex-A9 MPCore board with Debian's armhf kernel and BusyBox
# syslogd: the records go to the board's own /dev/log and are read back
# from the file syslogd writes. Then programs built against the installed
# tree are run there as a user would run them, and one's core is brought
# off the board (boot.sh --cores) and read on the host with gdb-multiarch.
#
# usage: run-cases.sh SOURCE_DIR BUILD_DIR WORK_DIR SEQUENCE_TEST E2E_TEST
#                     SHARED_LIBRARY
#
# Exit status 77 (skipped) where the board cannot be had here: no
# qemu-system-arm or cpio, or no armhf packages to make it from. Under
# CI=true that is a failure. TAVRIN_BOARD_TIMEOUT bounds the boot, in
# seconds (1800).
set -euo pipefail
source_dir=$1 build_dir=$2 work=$3 sequence_test=$4 e2e_test=$5 library=$6
board=$source_dir/tools/board
cache=$build_dir/board/cache

skip() {
  if [ "${CI:-}" = true ]; then
    echo "the board cannot run: $*" >&2
    exit 1
  fi
  echo "SKIPPED the board: $*"
  exit 77
}
command -v qemu-system-arm >/dev/null ||
  skip "qemu-system-arm is not installed (Debian: apt-get install qemu-system-arm)"
command -v cpio >/dev/null || skip "cpio is not installed"
if ! compgen -G "$cache/debs/linux-image-*_armhf.deb" >/dev/null &&
  ! dpkg --print-foreign-architectures 2>/dev/null | grep -qx armhf; then
  skip "apt cannot fetch armhf packages here" \
    "(as root: dpkg --add-architecture armhf && apt-get update)"
fi

# A user's programs, built against the installed tree with its CMake package.
rm -rf "$work/installed" "$work/consumer"
cmake --install "$build_dir" --prefix "$work/installed" >/dev/null
cmake -S "$source_dir/examples/consumer" -B "$work/consumer" \
  -DCMAKE_PREFIX_PATH="$work/installed" \
  -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/toolchains/armv7a-cortex-a9.cmake" \
  >/dev/null
cmake --build "$work/consumer" >/dev/null
# A program whose core the host reads (gdb 13 cannot place a Thumb-2
# position-independent one from its core).
arm-linux-gnueabihf-gcc -g -O0 -no-pie -fstack-protector-strong "$source_dir/examples/overflow.c" \
  -L"$work/installed/lib" -ltavrin-ssp -o "$work/postmortem"

e2e_dir=$(dirname "$e2e_test")
# Every program the end-to-end cases run, the clang-built ones included.
programs=()
for program in "$e2e_dir"/victim-* "$e2e_dir"/lockdown-readback-* "$e2e_dir"/libvictim-*.so; do
  [ -f "$program" ] && programs+=("$program:/tavrin/e2e/$(basename "$program")")
done
so_name=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
"$board/make-image.sh" --cache "$cache" --output "$work/board.cpio.gz" \
  --env TAVRIN_E2E_DIR=/tavrin/e2e --env TAVRIN_E2E_LIBRARY_DIR=/lib \
  --env TAVRIN_E2E_EMULATOR= --env TAVRIN_E2E_SYSTEM_LOG=/var/log/messages \
  --env CI=true --env TAVRIN_BOARD_SEND_CORES=1 \
  --run 'status=0
/tavrin/ssp_sequence_test --gtest_color=no || status=1
echo "tavrin-board: ran /tavrin/ssp_sequence_test"
# The board has no debugger: backtraces are read from cores on the host.
# The stop during the wait for a busy logger needs its 5 ms to be short
# beside the 50 ms wait, which an emulated board on a loaded machine cannot
# promise (it runs on this machine natively and under qemu-arm).
/tavrin/e2e/ssp_e2e_test --gtest_color=no --gtest_filter=-*Backtrace*:*StopDuringTheWait* || status=1
echo "tavrin-board: ran /tavrin/e2e/ssp_e2e_test"
/tavrin/installed.sh /usr/bin/overflow-static /usr/bin/overflow-shared || status=1
# A core for the host to read, which boot.sh --cores brings off the board.
(mkdir -p /tmp/postmortem && cd /tmp/postmortem && ulimit -c unlimited &&
  /usr/bin/postmortem "far too long for eight bytes" 2>/dev/null)
exit $status' \
  "$sequence_test:/tavrin/ssp_sequence_test" \
  "$e2e_test:/tavrin/e2e/ssp_e2e_test" \
  "${programs[@]}" \
  "$library:/lib/$(basename "$library")" \
  "$library:/lib/$so_name" \
  "$e2e_dir/libvictim-early.so:/lib/libvictim-early.so" \
  "$e2e_dir/libvictim-vendor-a.so:/lib/libvictim-vendor-a.so" \
  "$e2e_dir/libvictim-vendor-b.so:/lib/libvictim-vendor-b.so" \
  "$source_dir/tests/board/installed.sh:/tavrin/installed.sh" \
  "$work/consumer/overflow-static:/usr/bin/overflow-static" \
  "$work/consumer/overflow-shared:/usr/bin/overflow-shared" \
  "$work/postmortem:/usr/bin/postmortem"

set +e
rm -rf "$work/cores"
"$board/boot.sh" --cache "$cache" --initrd "$work/board.cpio.gz" \
  --timeout "${TAVRIN_BOARD_TIMEOUT:-1800}" --console "$work/console.log" --cores "$work/cores"
status=$?
set -e

# The core brought off the board, read on the host with the board's root
# (the image itself, unpacked) as docs/board.md's steps read it.
postmortem=no
rm -rf "$work/board-root" && mkdir -p "$work/board-root"
(cd "$work/board-root" && gzip -dc "$work/board.cpio.gz" | cpio -id --quiet 2>/dev/null)
if [ -s "$work/cores/postmortem_core" ] && command -v gdb-multiarch >/dev/null; then
  frames=$(gdb-multiarch -nx -batch -iex "set sysroot $work/board-root" -ex bt \
    "$work/board-root/usr/bin/postmortem" "$work/cores/postmortem_core" 2>&1 |
    grep -E '^#[0-9]+ ' | sed 's/^#[0-9]* *//')
  if grep -q '__stack_chk_fail' <<<"$frames" &&
    grep -qE '^0x[0-9a-f]+ in greet \(' <<<"$(sed -n '/__stack_chk_fail/,$p' <<<"$frames")"; then
    postmortem=yes
  else
    echo "the board's core does not read back to greet: $frames"
  fi
else
  echo "no core came off the board (boot.sh --cores)"
fi

# What the console says, whatever the status: every binary ran to its end,
# nothing failed and nothing was skipped.
console=$work/console.log
ran=$(grep -c '^tavrin-board: ran ' "$console" || true)
passed=$(grep -c '^\[       OK \]' "$console" || true)
failed=$(grep -c '^\[  FAILED  \] .* ms)$' "$console" || true)
skipped=$(grep -c '^\[  SKIPPED \] .* ms)$' "$console" || true)
checks=$(grep -c '^tavrin-board: ok ' "$console" || true)
echo "board: $passed tests passed, $failed failed, $skipped skipped" \
  "($ran of 2 test programs ran); $checks of 2 installed programs checked;" \
  "a core brought off the board and read: $postmortem"
[ "$status" -eq 0 ] && [ "$ran" -eq 2 ] && [ "$failed" -eq 0 ] &&
  [ "$skipped" -eq 0 ] && [ "$passed" -gt 0 ] && [ "$checks" -eq 2 ] &&
  [ "$postmortem" = yes ]
