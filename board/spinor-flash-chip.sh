#!/bin/bash
# Lays out the SPI NOR board's chip for a boot from its flash, and makes
# the slots' images.
#
#   board/spinor-flash-chip.sh slot IN_DIR FIT
#     A slot's image: a FIT with Debian's armmp zImage (kernel_noload,
#     run where it lies), the kernel package's aspeed-ast2600-evb.dtb and
#     the board's initramfs with IN_DIR appended as /in (the job of the
#     boots of that slot, board/spinor-init.sh), each with its sha256;
#     IN_DIR/init, when there, replaces the board's /init.
#   board/spinor-flash-chip.sh chip CHIP FIT_A FIT_B
#     A new 64 MiB chip file: erased, U-Boot (board/uboot-build.sh) at 0,
#     the first copy of the environment made from the default environment
#     (board/uboot/default-env.txt) and the second copy erased, FIT_A and
#     FIT_B at the slots' offsets.
#   board/spinor-flash-chip.sh env-config CHIP
#     The libubootenv configuration (fw_printenv -c, fw_setenv -c) of the
#     two environment copies in the chip file CHIP, on standard output.
#
# The layout has one home each: the environment's offsets and size in
# the U-Boot fragment (board/uboot/evb-ast2600.config), the slots'
# offsets and the partitions the kernel sees in the default environment
# (slot_a, slot_b, fwparts). board/README.md shows the layout.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
work=$root/build/board
source "$root/board/initramfs.sh"
fragment=$root/board/uboot/evb-ast2600.config
default_env=$root/board/uboot/default-env.txt
chip_size=$((0x4000000))
slot_size=$((0x1000000))

usage() {
  echo "usage: board/spinor-flash-chip.sh slot IN_DIR FIT | chip CHIP FIT_A FIT_B | env-config CHIP" >&2
  exit 2
}
config_value() { sed -n "s/^$1=//p" "$fragment"; }
env_value() { sed -n "s/^$1=//p" "$default_env"; }
env_offset=$(config_value CONFIG_ENV_OFFSET)
env_redund=$(config_value CONFIG_ENV_OFFSET_REDUND)
env_size=$(config_value CONFIG_ENV_SIZE)

# put FILE OFFSET LIMIT: FILE written into the chip at OFFSET, at most
# LIMIT bytes.
put() {
  local size
  size=$(stat -c %s "$1")
  if (( size > $3 )); then
    printf 'board: %s is %d bytes, more than its %d at 0x%x\n' "$1" "$size" "$3" "$2" >&2
    exit 1
  fi
  dd if="$1" of="$chip" bs=64K seek="$(($2))" oflag=seek_bytes conv=notrunc status=none
}

case ${1:-} in
  slot)
    (( $# == 3 )) || usage
    in_dir=$2
    fit=$3
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' EXIT
    mkdir "$tmp/root"
    cp -r "$in_dir" "$tmp/root/in"
    # IN_DIR/init, when there, is the slot's /init in place of the
    # board's (a slot whose userland hangs or panics).
    if [[ -f $in_dir/init ]]; then
      install -m 755 "$in_dir/init" "$tmp/root/init"
    fi
    # The same IN_DIR makes the same FIT, byte for byte, on the same
    # board's initramfs: the cpio as pack_initramfs makes it, mkimage's
    # time stamp at SOURCE_DATE_EPOCH.
    pack_initramfs "$tmp/root" > "$tmp/in.cpio.gz"
    cat "$work/initrd-spinor.gz" "$tmp/in.cpio.gz" > "$tmp/initrd.gz"
    cat > "$tmp/slot.its" <<ITS
/dts-v1/;
/ {
  description = "SPI NOR board slot";
  #address-cells = <1>;
  images {
    kernel {
      data = /incbin/("$work/vmlinuz");
      type = "kernel_noload"; arch = "arm"; os = "linux";
      compression = "none"; load = <0>; entry = <0>;
      hash { algo = "sha256"; };
    };
    fdt {
      data = /incbin/("$work/ast2600-evb.dtb");
      type = "flat_dt"; arch = "arm"; compression = "none";
      hash { algo = "sha256"; };
    };
    ramdisk {
      data = /incbin/("$tmp/initrd.gz");
      type = "ramdisk"; arch = "arm"; os = "linux"; compression = "none";
      hash { algo = "sha256"; };
    };
  };
  configurations {
    default = "conf";
    conf { kernel = "kernel"; fdt = "fdt"; ramdisk = "ramdisk"; };
  };
};
ITS
    SOURCE_DATE_EPOCH=0 mkimage -q -f "$tmp/slot.its" "$fit"
    if (( $(stat -c %s "$fit") > slot_size )); then
      echo "board: $fit is larger than a slot ($slot_size bytes)" >&2
      exit 1
    fi ;;
  chip)
    (( $# == 4 )) || usage
    chip=$2
    uboot=$work/uboot/u-boot-with-spl.bin
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' EXIT
    # The slots' offsets must be where the partitions of fwparts put them.
    parts=$(env_value fwparts)
    expected="bmc:$((env_offset / 1024))k(u-boot),$((env_size / 1024))k(u-boot-env),$((env_size / 1024))k(u-boot-env-redund),$((slot_size / 1048576))m(slot-a),$((slot_size / 1048576))m(slot-b),-(data)"
    if [[ $parts != "$expected" || $((env_redund)) != $((env_offset + env_size)) ||
          $(($(env_value slot_a))) != $((env_redund + env_size)) ||
          $(($(env_value slot_b))) != $(($(env_value slot_a) + slot_size)) ]]; then
      echo "board: the default environment's layout ($parts, slot_a $(env_value slot_a), slot_b $(env_value slot_b)) is not the fragment's ($expected)" >&2
      exit 1
    fi
    head -c "$chip_size" /dev/zero | tr '\0' '\377' > "$chip"
    put "$uboot" 0 "$env_offset"
    mkenvimage -r -p 0xff -s "$env_size" -o "$tmp/env.bin" "$default_env"
    put "$tmp/env.bin" "$env_offset" "$env_size"
    put "$3" "$(env_value slot_a)" "$slot_size"
    put "$4" "$(env_value slot_b)" "$slot_size" ;;
  env-config)
    (( $# == 2 )) || usage
    printf '%s %s %s %s\n' "$2" "$env_offset" "$env_size" "$env_size" \
      "$2" "$env_redund" "$env_size" "$env_size" ;;
  *) usage ;;
esac
