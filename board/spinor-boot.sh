#!/bin/bash
# Boots the SPI NOR board once: qemu's ast2600-evb with Debian's armmp
# kernel, the machine's SPI NOR chip (mx25u51245g, 64 MiB) backed by the
# file CHIP, and the chip model's own trace counted on the host.
#
#   board/spinor-boot.sh RUN_DIR CHIP [--flash] [--reads] [--cut erase|program K]
#
# RUN_DIR/in holds what the guest's /init reads (board/spinor-init.sh):
# layout, job and the programs the job runs; it is appended to the
# initramfs of board/prepare.sh. With --flash the board boots from its
# chip instead, as a device does: U-Boot at the chip's start loads the
# slot its environment names (board/spinor-flash-chip.sh lays the chip
# out), and RUN_DIR/in is not used; the guest's /in is the slot's own.
# The chip's trace goes through the FIFO RUN_DIR/chip.fifo to chip_trace,
# whose one-line count lands in RUN_DIR/chip (erases, bytes erased, bytes
# programmed, bytes read with --reads, "programming zero to one" events).
# The guest's /out lands in RUN_DIR/out, its console in
# RUN_DIR/console.log.
#
# --cut erase|program K: chip_trace kills qemu right after the chip's
# K-th erase (K-th programmed byte); the boot then ends without the
# guest's output, and RUN_DIR/chip says where the cut fell (cut_at).
# The chip file is then made exact: CHIP becomes the chip as the run
# found it with the trace's operations up to and including the cut one
# made on it (chip_trace --replay), whatever qemu's own file got before
# it died (it can miss the last page or erase, which the chip model
# writes out asynchronously, or hold operations past the cut).
# RUN_DIR/chip then also says how many bytes qemu's own file had wrong
# (file_off N). A cut always traces every programmed byte.
#
# Every boot that traces the programmed bytes checks the chip model
# against the replay: when the guest has finished, the chip file must
# equal the replay of the whole trace, else the boot fails.
# --no-bytes traces erases only (faster where the run programs much: a
# programmed byte costs qemu a trace line, some 5 us; no replay, no
# check, and the programmed bytes count 0); a cut traces every byte all
# the same, for its replay. A run that must program nothing is best
# traced with its bytes: they cost nothing then, and any one it
# programs counts. No event of a chip command is traced: the
# controller's memory window makes every access of a read a command of
# its own (a trace line for every 4 bytes read).
#
# chip_trace is taken from BOARD_TOOLS. qemu runs under nice and is
# always stopped by its PID. Exit status 0 when the guest finished or the
# cut was made; 1, with the console's tail, otherwise. The caller holds
# the board's lock (board/lock.sh).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
work=$root/build/board
usage() {
  echo "usage: board/spinor-boot.sh RUN_DIR CHIP [--flash] [--reads] [--cut erase|program K]" >&2
  exit 2
}
(( $# >= 2 )) || usage
run=$1
chip=$2
shift 2
reads=0
bytes=1
flash=0
cut=()
while (( $# )); do
  case $1 in
    --reads) reads=1; shift ;;
    --flash) flash=1; shift ;;
    --cut) (( $# >= 3 )) || usage; cut=("$2" "$3"); shift 3 ;;
    --no-bytes) bytes=0; shift ;;
    *) usage ;;
  esac
done
chip_trace=${BOARD_TOOLS:?BOARD_TOOLS must name the folder of chip_trace}/chip_trace
limit=${SPINOR_TIMEOUT:-900}

# The kernel: from the chip (U-Boot and the slot's image), or given to
# qemu with the board's initramfs and RUN_DIR/in appended as /in.
if (( flash )); then
  boot=()
else
  (cd "$run" && find in | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) |
    gzip -1 > "$run/in.cpio.gz"
  cat "$work/initrd-spinor.gz" "$run/in.cpio.gz" > "$run/initrd.gz"
  # cryptomgr.notests: the kernel's crypto self-tests cost every boot
  # about 2 s of emulated processor; nothing on the board uses the
  # kernel's crypto (U-Boot's default environment passes it too).
  boot=(-kernel "$work/vmlinuz" -initrd "$run/initrd.gz"
        -dtb "$work/ast2600-evb.dtb"
        -append "console=ttyS4,115200 vmalloc=512M loglevel=1 panic=-1 cryptomgr.notests=1")
fi

# A cut is made exact by the replay, which needs every programmed byte.
if (( ${#cut[@]} )); then
  bytes=1
fi
events=(-trace m25p80_flash_erase -trace m25p80_chip_erase
        -trace m25p80_programming_zero_to_one)
replay=()
if (( bytes )); then
  events+=(-trace m25p80_page_program)
  cp "$chip" "$run/chip.before"
  replay=(--replay "$run/chip.before" "$run/chip.replay")
fi
if (( reads )); then
  events+=(-trace m25p80_read_byte)
fi
fifo=$run/chip.fifo
rm -f "$fifo" "$run/chip" "$run/console.log" "$run/chip.replay"
rm -rf "$run/out"
mkfifo "$fifo"

qemu_pid=
trace_pid=
stop_all() {
  if [[ -n $qemu_pid ]]; then
    kill -KILL "$qemu_pid" 2> /dev/null || true
    wait "$qemu_pid" 2> /dev/null || true
  fi
  if [[ -n $trace_pid ]]; then
    kill -KILL "$trace_pid" 2> /dev/null || true
    wait "$trace_pid" 2> /dev/null || true
  fi
}
trap stop_all EXIT
# bash reports a job that a signal ended on standard error; qemu ends by
# SIGKILL every time, so the launch and the wait go with standard error
# on /dev/null, and the messages of this part on descriptor 3.
exec 3>&2 2> /dev/null

nice -n 5 qemu-system-arm -M ast2600-evb -m 512M -nic none -display none \
  -monitor none -serial "file:$run/console.log" "${boot[@]}" \
  -drive "if=mtd,format=raw,file=$chip" \
  "${events[@]}" -D "$fifo" < /dev/null > "$run/qemu.log" 2>&1 &
qemu_pid=$!
if (( ${#cut[@]} )); then
  "$chip_trace" cut "${cut[0]}" "${cut[1]}" "$qemu_pid" "$fifo" "${replay[@]}" \
    > "$run/chip" &
else
  "$chip_trace" count "$fifo" "${replay[@]}" > "$run/chip" &
fi
trace_pid=$!

marker="board: all scenarios done"
finished=0
start=$SECONDS
while kill -0 "$qemu_pid" 2> /dev/null; do
  if grep -qF "$marker" "$run/console.log" 2> /dev/null; then
    finished=1
    break
  fi
  if (( SECONDS - start > limit )); then
    echo "board: the SPI NOR board did not finish in $limit s" >&3
    break
  fi
  sleep 0.2
done
# chip_trace reads the FIFO to its end once qemu is gone.
kill -KILL "$qemu_pid" 2> /dev/null || true
wait "$qemu_pid" 2> /dev/null || true
qemu_pid=
trace_status=0
wait "$trace_pid" || trace_status=$?
trace_pid=
rm -f "$fifo" "$run/chip.before"
exec 2>&3 3>&-
if (( bytes )) && { (( trace_status )) || [[ ! -f $run/chip.replay ]]; }; then
  echo "board: chip_trace failed (status $trace_status): no replay of the chip" >&2
  exit 1
fi

# The cut made exact: the chip is the replay up to the cut.
if (( ${#cut[@]} )); then
  off=$(cmp -l "$chip" "$run/chip.replay" 2> /dev/null | wc -l || true)
  sed -i "s/\$/ file_off $off/" "$run/chip"
  mv "$run/chip.replay" "$chip"
  if ! grep -q ' cut_at -' "$run/chip"; then
    exit 0
  fi
elif (( bytes )); then
  if ! cmp "$chip" "$run/chip.replay" >&2; then
    echo "board: the chip file is not the replay of the chip's trace" >&2
    exit 1
  fi
  rm -f "$run/chip.replay"
fi
if (( ! finished )); then
  echo "board: the guest did not finish; its console:" >&2
  tail -n 40 "$run/console.log" >&2 || true
  cat "$run/qemu.log" >&2 || true
  exit 1
fi
mkdir -p "$run/out"
sed -n '/^board: out begin/,/^board: out end/p' "$run/console.log" |
  tr -d '\r' | sed '1d;$d' | base64 -d | tar -xf - -C "$run/out"
