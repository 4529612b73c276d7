#!/bin/bash
# chip_trace's replay of the chip's trace onto the chip file as it was
# before the run (--replay): an erase sets its range to 0xff, a programmed
# byte is ANDed into what is there (no erase, no bit set back to 1), a cut
# keeps every operation up to and including the cut one and none after,
# and operations outside the chip change nothing. Also its count of page
# program commands, which the commands' other lines do not change.
#
#   board/chip_trace_test.sh CHIP_TRACE
set -euo pipefail
chip_trace=${1:?usage: board/chip_trace_test.sh CHIP_TRACE}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A 32 KiB chip of 0x5a.
head -c 32768 /dev/zero | tr '\0' '\132' > "$tmp/before"
cat > "$tmp/trace" <<'TRACE'
m25p80_complete_collecting [0x55d0] decode cmd: 0x21 len 4 ear 0x0 addr 0x1000
m25p80_flash_erase [0x55d0] offset = 0x1000, len = 4096
m25p80_complete_collecting [0x55d0] decode cmd: 0x12 len 4 ear 0x0 addr 0x1000
m25p80_page_program [0x55d0] page program cur_addr=0x1000 data=0x12
m25p80_complete_collecting [0x55d0] decode cmd: 0x6c len 4 ear 0x0 addr 0x1000
qemu's own message between the events
m25p80_page_program [0x55d0] page program cur_addr=0x1001 data=0x34
m25p80_complete_collecting [0x55d0] decode cmd: 0x2 len 3 ear 0x0 addr 0x10
m25p80_page_program [0x55d0] page program cur_addr=0x10 data=0xf
m25p80_flash_erase [0x55d0] offset = 0x7000, len = 65536
m25p80_page_program [0x55d0] page program cur_addr=0x1800 data=0x77
m25p80_flash_erase [0x55d0] offset = 0x4000, len = 4096
m25p80_page_program [0x55d0] page program cur_addr=0x9000 data=0x0
m25p80_flash_erase [0x55d0] offset = 0x9000, len = 4096
TRACE

failures=0
# case NAME EXPECTED ARGS...: the bytes at 0x10, 0x1000, 0x1001, 0x17ff,
# 0x1800, 0x4000, 0x7fff after the replay with ARGS.
case_() {
  local name=$1 expected=$2 got
  shift 2
  "$chip_trace" "$@" "$tmp/trace" --replay "$tmp/before" "$tmp/after" > /dev/null
  got=$(for at in 0x10 0x1000 0x1001 0x17ff 0x1800 0x4000 0x7fff; do
          od -An -tx1 -j $((at)) -N1 "$tmp/after" | tr -d ' \n'; echo -n ' '
        done)
  if [[ $got != "$expected " || $(stat -c %s "$tmp/after") != 32768 ]]; then
    echo "FAIL $name: $got, expected $expected" >&2
    failures=$((failures + 1))
  fi
}
# The second erase runs past the chip's end (it stops there), the last
# byte and erase lie outside it (nothing changes).
#       name               0x10 1000 1001 17ff 1800 4000 7fff
case_ "whole trace"       "0a 12 34 ff 77 ff ff" count
case_ "cut at erase 1"    "5a ff ff ff ff 5a 5a" cut erase 1 -
case_ "cut at byte 1"     "5a 12 ff ff ff 5a 5a" cut program 1 -
case_ "cut at byte 3"     "0a 12 34 ff ff 5a 5a" cut program 3 -
case_ "cut at erase 2"    "0a 12 34 ff ff 5a ff" cut erase 2 -
case_ "cut past the end"  "0a 12 34 ff 77 ff ff" cut erase 9 -
# Two page program commands (PP4 0x12, PP 0x2); the erase's and the
# read's command lines are not counted.
commands=$("$chip_trace" count "$tmp/trace" | sed -n 's/.* program_commands \([0-9]*\).*/\1/p')
if [[ $commands != 2 ]]; then
  echo "FAIL program commands: '$commands', expected 2" >&2
  failures=$((failures + 1))
fi
# The file qemu left is not read: a cut's result comes from BEFORE only.
if "$chip_trace" count "$tmp/trace" --replay "$tmp/missing" "$tmp/after" 2> /dev/null; then
  echo "FAIL: a missing chip file was accepted" >&2
  failures=$((failures + 1))
fi
(( failures == 0 )) && echo "chip_trace replay: all cases hold"
exit $((failures != 0))
