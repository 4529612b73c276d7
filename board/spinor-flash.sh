#!/bin/bash
# The SPI NOR board booted from its own flash: U-Boot (built from
# Debian's source package by board/uboot-build.sh) at the chip's start,
# its environment in two copies, two slots A and B each holding a FIT,
# and the A/B switch made in the environment.
#
#   board/spinor-flash.sh              boot A; switch to B; boot B
#   board/spinor-flash.sh --fallback   boot A; switch to a B that never
#                                      confirms: U-Boot goes back to A
#
# Both slots hold the same kernel and initramfs; each slot's /in says
# which slot image it is, and its job records the kernel's command line.
# The switch is made from the host on the chip file with Debian's
# fw_setenv (libubootenv) between two boots: fwslot=b,
# upgrade_available=1, bootcount=0, as an updater does after writing
# slot B. The checks:
#   1. boot 1: slot A's image runs with fwslot=a on its command line,
#      and the partitions of /proc/mtd are the layout's;
#   2. boot 2: slot B's image runs with fwslot=b, and U-Boot counted the
#      boot in the environment (bootcount=1, read back with fw_printenv);
#   --fallback, boot 2 instead: slot B's job reboots at once (it never
#   confirms): U-Boot boots B with bootcount 1, 2 and 3, then runs
#   altbootcmd and boots A, which finishes; the environment ends with
#   fwslot=a, upgrade_available=0, bootcount=0.
#
# Work files: build/board/spinor/flash/ (chip.bin, boot1/, boot2/, fit-a,
# fit-b, fw_env.config). Exit status 0 when all of it holds.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/board/common.sh"
board_prefix=flash
fallback=0
case ${1:-} in
  --fallback) fallback=1 ;;
  '') ;;
  *) echo "usage: board/spinor-flash.sh [--fallback]" >&2; exit 2 ;;
esac

board_spinor_start || exit $?
"$board/uboot-build.sh"
timing "U-Boot ready"

dir=$work/spinor/flash
rm -rf "$dir"
mkdir -p "$dir/boot1" "$dir/boot2"
chip=$dir/chip.bin
problems=()

# The slots' images: the job records which image ran and the kernel's
# command line; slot B's job in --fallback reboots at once instead.
for slot in a b; do
  mkdir -p "$dir/in-$slot"
  echo "$slot" > "$dir/in-$slot/image"
  if (( fallback )) && [[ $slot == b ]]; then
    printf '%s\n' 'echo "board: slot b never confirms: reboot"' 'reboot -f' \
      > "$dir/in-$slot/job"
  else
    cat > "$dir/in-$slot/job" <<'JOB'
cat /in/image > "$1/image"
cat /proc/cmdline > "$1/cmdline"
JOB
  fi
  "$board/spinor-flash-chip.sh" slot "$dir/in-$slot" "$dir/fit-$slot"
done
"$board/spinor-flash-chip.sh" chip "$chip" "$dir/fit-a" "$dir/fit-b"
"$board/spinor-flash-chip.sh" env-config "$chip" > "$dir/fw_env.config"
timing "chip laid out: U-Boot $(stat -c %s "$work/uboot/u-boot-with-spl.bin") bytes, slot images $(stat -c %s "$dir/fit-a") bytes"

# slot_of RUN_DIR: the fwslot= word of the command line the job recorded.
slot_of() {
  tr ' ' '\n' < "$1/out/cmdline" 2> /dev/null | sed -n 's/^fwslot=//p' | head -n 1
}

# --- Boot 1: slot A -----------------------------------------------------------------
"$board/spinor-boot.sh" "$dir/boot1" "$chip" --flash --no-bytes
timing "boot 1 from the flash"
check "boot 1: image" "$(cat "$dir/boot1/out/image" 2> /dev/null)" a
check "boot 1: fwslot" "$(slot_of "$dir/boot1")" a
check "boot 1: partitions" "$(sed -n 's/^mtd[0-9]*: \([0-9a-f]*\) [0-9a-f]* "\(.*\)"$/\2:\1/p' \
  "$dir/boot1/out/proc_mtd" | tr '\n' ' ')" \
  "u-boot:000e0000 u-boot-env:00010000 u-boot-env-redund:00010000 slot-a:01000000 slot-b:01000000 data:01f00000 "

# --- The switch, from the host, as an updater makes it --------------------------------
printf '%s\n' fwslot=b upgrade_available=1 bootcount=0 > "$dir/switch"
fw_setenv -c "$dir/fw_env.config" -s "$dir/switch"
check "switch: fwslot" "$(env_of fwslot)" b

# --- Boot 2 -----------------------------------------------------------------------------
"$board/spinor-boot.sh" "$dir/boot2" "$chip" --flash --no-bytes
timing "boot 2 from the flash"
if (( fallback )); then
  check "boot 2: U-Boot's boots" "$(sed -n 's/^board: booting slot \([ab]\) at .*, bootcount \([0-9]*\).*/\1\2/p' \
    "$dir/boot2/console.log" | tr -d '\r' | tr '\n' ' ')" "b1 b2 b3 a0 "
  check "boot 2: image" "$(cat "$dir/boot2/out/image" 2> /dev/null)" a
  check "boot 2: fwslot" "$(slot_of "$dir/boot2")" a
  check "boot 2: environment" "$(env_of fwslot) $(env_of upgrade_available) $(env_of bootcount)" "a 0 0"
else
  check "boot 2: image" "$(cat "$dir/boot2/out/image" 2> /dev/null)" b
  check "boot 2: fwslot" "$(slot_of "$dir/boot2")" b
  check "boot 2: environment" "$(env_of fwslot) $(env_of upgrade_available) $(env_of bootcount)" "b 1 1"
fi
board_total
if (( ${#problems[@]} )); then
  say "FAILED: ${problems[*]} (files in build/board/spinor/flash/)"
  exit 1
fi
say "PASS"
