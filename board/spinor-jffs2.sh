#!/bin/bash
# The updater run from a file system that its own update erases, on the
# SPI NOR board: the example update's sealed updater lies in a jffs2 file
# system on the "data" partition (mtd4), which the update wipes, and while
# it runs the page cache is dropped over and over (echo 3 >
# /proc/sys/vm/drop_caches in a loop) and board/pageout.c pages the
# updater's own file-backed pages out over and over (process_madvise,
# MADV_PAGEOUT), so that a page it touches again is read again from the
# file system, erased or not. The updater locks its memory before the seal
# check, so its pages stay and what it writes is what it checked: it must
# end with exit 0 and the chip the update calls for.
#
#   board/spinor-jffs2.sh [UPDATER]
#
# UPDATER: the updater to put in the file system instead of the example
# update's (board/run.sh --updaters example), for instance one built
# without the locking, to see what it does; then only what happened is
# reported, and the exit status is 0 unless the boot itself failed.
#
# The board's kernel makes the file system itself (mkfs.jffs2 cannot make
# one for 4 KiB erase blocks): mtd4 starts erased, is mounted, gets the
# updater, and is mounted again read-only, so that nothing but the updater
# writes the chip while it runs.
#
# Work files: build/board/spinor-jffs2/ (chip.bin, console.log, out/:
# report, stderr, exit, pageout's line). pageout is built in build/arm.
# BOARD_TOOLS and BOARD_FWPACK as for board/run.sh.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/board/common.sh"
dir=$work/spinor-jffs2
chip_size=0x4000000
# The example scenario's layout; mtd4, "data", is the last 1 MiB.
layout='0x40000(u-boot),0x10000(u-boot-env),0x200000(kernel),0xd00000(rootfs),0x100000(data)'
data_offset=$((0x40000 + 0x10000 + 0x200000 + 0xd00000))
data_size=$((0x100000))
(( $# <= 1 )) || { echo "usage: board/spinor-jffs2.sh [UPDATER]" >&2; exit 2; }
own_updater=${1:-}

board_lock "$work"
board_prepare || exit $?
board_host_tools "$root" "$work" || exit $?
board_export_tools

updaters_log=$work/spinor-jffs2.updaters.log
"$board/run.sh" --updaters example > "$updaters_log" 2>&1 ||
  { cat "$updaters_log"; exit 1; }
read -r _ _ updater table manifest < <(grep '^updater example ' "$updaters_log")
if [[ -n $own_updater ]]; then
  updater=$own_updater
fi
# pageout: the arm preset builds it on the product's toolchain (static, musl).
(cd "$root"
 [[ -f build/arm/build.ninja ]] || cmake --preset arm > /dev/null
 cmake --build --preset arm --target pageout > /dev/null) ||
  { echo "board: building pageout failed" >&2; exit 1; }

rm -rf "$dir"
mkdir -p "$dir/in"
cp "$updater" "$dir/in/fwupdate"
chmod 755 "$dir/in/fwupdate"
cp "$root/build/arm/bench/pageout" "$dir/in/pageout"
md5sum < "$dir/in/fwupdate" | cut -d' ' -f1 > "$dir/in/fwupdate.md5"
echo "$layout" > "$dir/in/layout"
# The old contents everywhere but mtd4, which starts erased.
"$board_check" pattern "$chip_size" "$dir/chip.bin"
head -c "$data_size" /dev/zero | tr '\0' '\377' |
  dd of="$dir/chip.bin" bs=4096 seek=$((data_offset / 4096)) conv=notrunc \
    status=none

# The job: make the file system on mtd4 and put the updater in it, mount
# it again read-only (nothing but the updater writes the chip from then
# on), check the copy, drop the page cache in a loop and run the updater
# from the mount with pageout aimed at it.
cat > "$dir/in/job" <<'EOF'
for module in $(cat /lib/modules/jffs2.load); do
  insmod "/lib/modules/$module" || echo "insmod $module failed" >> "$1/error"
done
mkdir -p /mnt
if ! mount -t jffs2 mtd4 /mnt || ! busybox cp /in/fwupdate /mnt/fwupdate ||
   ! busybox sync || ! umount /mnt || ! mount -t jffs2 -o ro mtd4 /mnt; then
  echo "making the file system on mtd4 failed" >> "$1/error"
  exit 0
fi
if [ "$(busybox md5sum < /mnt/fwupdate | cut -d' ' -f1)" != \
     "$(cat /in/fwupdate.md5)" ]; then
  echo "the updater in the file system differs from its copy" >> "$1/error"
  exit 0
fi
(while :; do echo 3 > /proc/sys/vm/drop_caches; done) &
dropper=$!
/mnt/fwupdate < /dev/null > "$1/report" 2> "$1/stderr" &
updater=$!
/in/pageout "$updater" > "$1/pageout" 2>&1 &
pageout=$!
wait "$updater"
echo $? > "$1/exit"
wait "$pageout"
kill "$dropper"
EOF

say "booting the SPI NOR board: the updater from jffs2 on mtd4, which it erases"
"$board/spinor-boot.sh" "$dir" "$dir/chip.bin"
if [[ -s $dir/out/error ]]; then
  cat "$dir/out/error"
  exit 1
fi
say "the updater's report:"
cat "$dir/out/report" 2> /dev/null || true
say "exit status $(cat "$dir/out/exit" 2> /dev/null || echo none)"
if [[ -s $dir/out/stderr ]]; then
  say "its standard error:"
  cat "$dir/out/stderr"
fi
say "$(cat "$dir/out/pageout" 2> /dev/null || echo "pageout: no line")"
if [[ -n $own_updater ]]; then
  "$board_check" verify-chip "$table" 4 "$layout" 0 "$dir/out" \
    "$dir/chip.bin" || say "the chip is not what the update calls for"
  exit 0
fi
"$board_check" verify-chip "$table" 4 "$layout" 0 "$dir/out" "$dir/chip.bin"
(cd "$root" && "$board_check" placed-chip "${manifest#"$root"/}" "$layout" \
  "$dir/chip.bin")
say "PASS: exit 0 and the chip the update calls for"
