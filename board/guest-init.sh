#!/bin/sh
# /init of the board's initramfs (busybox sh).
#
# The disk with serial board-in holds a tar of: scenarios (one line each:
# name updater total_kib erase_kib mtdparts), the updaters, and
# pattern.bin, the old flash contents by flash address. For every
# scenario the flash modules are loaded with its layout, the flash is
# filled with the pattern, the updater runs, and its report, exit status,
# /proc/mtd, partition offsets and a dump of every partition go to
# /out/<name>/. /out is then written as a tar to the disk with serial
# board-out, and the last line on the console is the completion marker.
PATH=/bin
export PATH

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

while read -r module; do
  insmod "/lib/modules/$module"
done < /lib/modules/load

disk_with_serial() {
  for d in /sys/block/vd*; do
    if [ "$(cat "$d/serial" 2>/dev/null)" = "$1" ]; then
      echo "/dev/${d##*/}"
      return 0
    fi
  done
  return 1
}

tries=0
while :; do
  in_disk=$(disk_with_serial board-in)
  out_disk=$(disk_with_serial board-out)
  if [ -n "$in_disk" ] && [ -n "$out_disk" ]; then
    break
  fi
  tries=$((tries + 1))
  if [ $tries -gt 50 ]; then
    echo "board: the disks did not appear"
    poweroff -f
  fi
  sleep 0.1
done

tar -xf "$in_disk" -C /in

# The flash programs like NOR: a write only clears bits. 0x5a, then 0x0f
# written over it without an erase, must read back as 0x0a.
if insmod /lib/modules/mtdram.ko total_size=64 erase_size=4; then
  printf '\132' > /dev/mtd0
  printf '\017' > /dev/mtd0
  dd if=/dev/mtd0 bs=1 count=1 2>/dev/null | od -An -tx1 | tr -d ' ' \
    > /out/nor-probe
  rmmod mtdram
fi

run_scenario() {
  name=$1 updater=$2 total_kib=$3 erase_kib=$4 parts=$5
  out=/out/$name
  mkdir -p "$out"
  # The device name holds spaces: the value is quoted for the kernel's
  # parameter parser, which strips the quotes.
  if ! insmod /lib/modules/cmdlinepart.ko \
         "mtdparts=\"mtdram test device:$parts\""; then
    echo "insmod cmdlinepart failed" > "$out/error"
    return
  fi
  if ! insmod /lib/modules/mtdram.ko total_size="$total_kib" \
         erase_size="$erase_kib"; then
    echo "insmod mtdram failed" > "$out/error"
    rmmod cmdlinepart
    return
  fi
  cat /proc/mtd > "$out/proc_mtd"
  : > "$out/offsets"
  n=0
  while [ -e "/sys/class/mtd/mtd$n" ]; do
    offset=$(cat "/sys/class/mtd/mtd$n/offset")
    size=$(cat "/sys/class/mtd/mtd$n/size")
    echo "mtd$n $offset $size" >> "$out/offsets"
    dd if=/in/pattern.bin of="/dev/mtd$n" bs=4096 skip=$((offset / 4096)) \
       count=$((size / 4096)) 2>/dev/null || echo "fill mtd$n failed" >> "$out/error"
    n=$((n + 1))
  done

  "/in/$updater" < /dev/null > "$out/report"
  echo $? > "$out/exit"

  n=0
  while [ -e "/dev/mtd$n" ]; do
    cat "/dev/mtd$n" > "$out/mtd$n"
    n=$((n + 1))
  done
  rmmod mtdram
  rmmod cmdlinepart
  echo "board: scenario $name: exit $(cat "$out/exit")"
}

while read -r name updater total_kib erase_kib parts; do
  run_scenario "$name" "$updater" "$total_kib" "$erase_kib" "$parts"
done < /in/scenarios

tar -cf "$out_disk" -C /out .
sync
echo "board: all scenarios done"
poweroff -f
