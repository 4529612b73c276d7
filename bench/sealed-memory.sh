#!/bin/bash
# The memory and the instructions of a sealed run as the update grows, on
# the host's simulated flash (test/mtdsim): for payloads of 1, 16 and 64
# MiB (random bytes, one entry over one partition of 64 KiB blocks) the
# host updater of this tree, and of an older tree if given, is run twice:
# on a flash of zeros (a full write) and again on what it left (nothing to
# do). Printed per run: the peak resident size (wait4's ru_maxrss, the
# kernel's VmHWM), VmLck and VmRSS read from /proc while the run sleeps
# inside its first erase (the write) or its third read (nothing to do),
# valgrind's count of the instructions (x86-64, the simulator's share
# included, deterministic) and whether the flash ended exact.
#
#   bench/sealed-memory.sh [OLD_SOURCE_TREE]      (about 10 minutes)
#
# Needs a host build (build/host: fwpack, libmtdsim.so) and valgrind.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=${WORK:-$root/build/sealed-memory}
old_tree=${1:-}
sim=$(find "$root/build/host" -name libmtdsim.so | head -1)
mkdir -p "$work/bin"
cc -O2 -o "$work/measure" "$root/bench/measure.c"

for m in 1 16 64; do
  head -c $((m * 1048576)) /dev/urandom >"$work/d$m.bin"
  printf 'write d%s.bin at 0x0 +%sM\n' "$m" "$m" >"$work/u$m.manifest"
  "$root/build/host/tools/fwpack" --erase-size 0x10000 "$work/u$m.manifest" \
    "$work/t$m.bin" >/dev/null
done

# build NAME TREE: the host updater of TREE for each table, bin/NAME-M.
build() {
  local b=$work/build-$1
  for m in 1 16 64; do
    cmake -S "$2" -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DFWUPDATE_TESTS=OFF -DIMAGE_TABLE="$work/t$m.bin" >/dev/null
    nice cmake --build "$b" --target fwupdate >/dev/null
    cp "$b/fwupdate" "$work/bin/$1-$m"
  done
}
versions=new
build new "$root"
if [ -n "$old_tree" ]; then
  build old "$old_tree"
  versions="old new"
fi

# fresh DIR PHASE: the flash the phase starts from.
fresh() {
  if [ "$2" = write ]; then
    head -c "$size" /dev/zero >"$1/flash.bin"
  else
    cp "$1/after-write.bin" "$1/flash.bin"
  fi
}

for m in 1 16 64; do
  size=$((m * 1048576))
  for v in $versions; do
    d=$work/sim-$v-$m
    rm -rf "$d"
    mkdir -p "$d"
    printf '/dev/mtd0 0x0 0x%x 0x10000\n' "$size" >"$d/layout"
    printf 'dev:    size   erasesize  name\nmtd0: %08x 00010000 "all"\n' \
      "$size" >"$d/proc_mtd"
    for phase in write nothing; do
      fresh "$d" "$phase"
      : >"$d/faults"
      peak=$(MTDSIM_DIR=$d LD_PRELOAD=$sim "$work/measure" "$work/bin/$v-$m" \
        2>&1 >/dev/null | awk '{print $2 " KiB, exit " $3}')
      [ "$phase" = write ] && cp "$d/flash.bin" "$d/after-write.bin"
      fresh "$d" "$phase"
      if [ "$phase" = write ]; then
        echo 'erase #1 sleep 3000' >"$d/faults"
      else
        echo 'read #3 sleep 3000' >"$d/faults"
      fi
      MTDSIM_DIR=$d LD_PRELOAD=$sim "$work/bin/$v-$m" >/dev/null &
      pid=$!
      sleep 2
      status=$(awk '/VmLck|VmRSS/ {printf "%s %s KiB ", $1, $2}' \
        "/proc/$pid/status")
      wait "$pid"
      fresh "$d" "$phase"
      : >"$d/faults"
      instructions=$(MTDSIM_DIR=$d LD_PRELOAD=$sim valgrind --tool=callgrind \
        --callgrind-out-file=/dev/null "$work/bin/$v-$m" 2>&1 >/dev/null |
        awk '/Collected/ {print $4}')
      exact=differs
      cmp -s "$d/flash.bin" "$d/after-write.bin" && exact=exact
      echo "$m MiB $v $phase: peak $peak; $status; instructions" \
        "$instructions; flash $exact"
    done
  done
done
