#!/bin/sh
# /init of the SPI NOR board's initramfs (busybox sh).
#
# The host appends /in to the initramfs: layout (the partition list of
# mtdparts= for the chip "bmc") and job, a shell script with the work of
# this boot. Booted from the chip, /in comes with the slot's image and
# the layout from the boot loader: the kernel's command line holds
# mtdparts=bmc:... and fwslot=a|b, the slot that booted; the line is
# shown on the console as "board: cmdline ...". The job is run as
# "sh /in/job /out" once the partitions are there (for a scenario: the
# updater, its report to /out/report, its exit status to /out/exit).
# /proc/mtd and each partition's offset and size are recorded in /out as
# well. /out goes to the console as a base64 tar between "board: out
# begin" and "board: out end", then the completion marker. The machine
# cannot power itself off: the host stops qemu.
PATH=/bin
export PATH

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

finish() {
  echo "board: out begin"
  tar -cf - -C /out . | base64
  echo "board: out end"
  echo "board: all scenarios done"
  while :; do sleep 60; done
}

# cmdlinepart first, so that it is there when the chip registers; the
# chip's name "bmc" is its label in the device tree.
if [ -f /in/layout ]; then
  layout=$(cat /in/layout)
else
  echo "board: cmdline $(cat /proc/cmdline)"
  layout=$(tr ' ' '\n' < /proc/cmdline | sed -n 's/^mtdparts=bmc://p')
  # Booted by U-Boot, whose watchdog runs: the kernel feeds it only for
  # watchdog.open_timeout= seconds, so a slot's userland that works
  # feeds it from here on (busybox's daemon, every 5 s, 60 s timeout).
  if [ -e /dev/watchdog ]; then
    watchdog -t 5 /dev/watchdog
    echo "board: watchdog fed by userland at $(cut -d ' ' -f 1 /proc/uptime) s"
  fi
fi
if ! insmod /lib/modules/cmdlinepart.ko "mtdparts=bmc:$layout" ||
   ! insmod /lib/modules/spi-nor.ko ||
   ! insmod /lib/modules/spi-aspeed-smc.ko; then
  echo "loading the flash modules failed" > /out/error
  finish
fi
if [ ! -e /dev/mtd0 ]; then
  echo "no partitions on the chip: $(cat /proc/mtd)" > /out/error
  finish
fi
cat /proc/mtd > /out/proc_mtd
: > /out/offsets
n=0
while [ -e "/sys/class/mtd/mtd$n" ]; do
  echo "mtd$n $(cat "/sys/class/mtd/mtd$n/offset") $(cat "/sys/class/mtd/mtd$n/size")" \
    >> /out/offsets
  n=$((n + 1))
done

echo "board: job begin"
sh /in/job /out
echo "board: job end"
finish
