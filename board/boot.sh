#!/bin/bash
# Boots the emulated board once.
#
#   board/boot.sh RUN_DIR [QEMU_ARGS...]
#
# RUN_DIR/in holds what the guest's /init reads from its input disk: the
# scenarios file, pattern.bin and the programs the scenarios name. The
# guest's /out lands in RUN_DIR/out and its console in
# RUN_DIR/console.log. QEMU_ARGS go to qemu-system-arm as they are (for
# instance -icount shift=1). The kernel and initramfs are those of
# board/prepare.sh. Exit status 1, with the console's tail, when the
# guest did not finish. The caller holds the board's lock (build/board/.lock),
# as board/run.sh does.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
work=$root/build/board
if (( $# < 1 )); then
  echo "usage: board/boot.sh RUN_DIR [QEMU_ARGS...]" >&2
  exit 2
fi
run=$1
shift

tar -cf "$run/in.tar" -C "$run/in" .
rm -f "$run/out.img"
truncate -s 256M "$run/out.img"

marker="board: all scenarios done"
timeout 600 qemu-system-arm -M virt,highmem=off -cpu cortex-a15 -m 256M \
  -nographic -nic none -no-reboot "$@" \
  -kernel "$work/vmlinuz" -initrd "$work/initrd.gz" \
  -append "console=ttyAMA0 panic=1 quiet" \
  -drive if=none,file="$run/in.tar",format=raw,id=in,readonly=on \
  -device virtio-blk-device,drive=in,serial=board-in \
  -drive if=none,file="$run/out.img",format=raw,id=out \
  -device virtio-blk-device,drive=out,serial=board-out \
  < /dev/null > "$run/console.log" 2>&1 || true
# qemu's own exit status says nothing about the guest.
if ! grep -qxF "$marker"$'\r' "$run/console.log" &&
   ! grep -qxF "$marker" "$run/console.log"; then
  echo "board: the guest did not finish; its console:" >&2
  tail -n 40 "$run/console.log" >&2
  exit 1
fi
rm -rf "$run/out"
mkdir -p "$run/out"
tar -xf "$run/out.img" -C "$run/out"
