#!/bin/sh
# The job of one benchmark boot on the SPI NOR board (board/spinor-init.sh
# runs it as "sh /in/job /out"). /in/commands holds the program's
# command lines (one process each, in order), /in/mode how to run them:
#   measure  each under /in/measure: "<us> <peak KiB> <exit>" per line to
#            /out/measure (the wall clock of this boot, traced lightly)
#   strace   each under /in/strace: "<exit> <system calls>" per line to
#            /out/strace, and the N-th command's trace as /out/strace.N
#            (the boot whose chip trace is counted)
# flashcp and strace are Debian's armhf builds; their C library is in
# /in/armhf.
bb=/bin/busybox
out=$1
$bb mkdir -p /lib/arm-linux-gnueabihf /tmp
$bb cp /in/armhf/* /lib/arm-linux-gnueabihf/
$bb ln -sf arm-linux-gnueabihf/ld-linux-armhf.so.3 /lib/ld-linux-armhf.so.3
mode=$($bb cat /in/mode)
: > "$out/$mode"
n=0
while read -r line; do
  n=$((n + 1))
  if [ "$mode" = measure ]; then
    # shellcheck disable=SC2086 # the line is the command's words
    /in/measure $line 2>> "$out/measure" < /dev/null
  else
    # shellcheck disable=SC2086
    /in/strace -o /tmp/trace $line > /dev/null < /dev/null
    status=$?
    calls=$($bb grep -v -e '^+++ ' -e '^--- ' /tmp/trace | $bb wc -l)
    echo "$status $calls" >> "$out/strace"
    $bb cp /tmp/trace "$out/strace.$n"
  fi
done < /in/commands
