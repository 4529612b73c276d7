#!/bin/bash
# Prepares the emulated ARM board under build/board/: host packages, the
# armmp kernel, the two flash modules built out of tree, and the initramfs.
# Everything is cached; a second run only repacks the initramfs.
#
#   board/prepare.sh
#
# Results: build/board/vmlinuz, build/board/initrd.gz, and for the SPI
# NOR board build/board/initrd-spinor.gz and build/board/ast2600-evb.dtb.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
board=$root/board
work=$root/build/board
mkdir -p "$work"

say() { printf 'board: %s\n' "$*"; }

# One board run at a time: runs share build/board/.
source "$root/board/lock.sh"
source "$root/board/initramfs.sh"
board_lock "$work"

# --- Host packages -----------------------------------------------------------
# The board's own tools, and what the updater's ARM build needs.
host_packages=(qemu-system-arm gcc-arm-linux-gnueabi linux-source-6.1
               gcc make cpio patch xz-utils
               g++ cmake ninja-build g++-arm-linux-gnueabi musl-dev:armel ccache)

missing=()
for p in "${host_packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  if [[ $status != 'install ok installed' ]]; then
    missing+=("$p")
  fi
done
# Adding architectures, apt-get update and installing take root.
need_root() {
  if ((EUID != 0)); then
    echo "board: $1 needs root: run board/prepare.sh as root" >&2
    exit 1
  fi
}
need_update=0
foreign=" $(dpkg --print-foreign-architectures | tr '\n' ' ') "
for arch in armhf armel; do
  if [[ $foreign != *" $arch "* ]]; then
    need_root "adding the $arch architecture"
    say "adding the $arch architecture"
    dpkg --add-architecture "$arch"
    need_update=1
  fi
done
if (( need_update )) || (( ${#missing[@]} )); then
  need_root "installing ${missing[*]:-the package lists}"
  say "apt-get update"
  apt-get update -qq
fi
if (( ${#missing[@]} )); then
  say "installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    --no-install-recommends "${missing[@]}" >/dev/null
fi

# --- Kernel version, from the archive of today ---------------------------------
# linux-image-armmp depends on the current linux-image-<abi>-armmp. apt
# container images often keep no package cache: keep one here, renewed by apt
# when its lists change, so that the look-up takes a second, not ten.
mkdir -p "$work/apt"
resolve_abi() {
  apt-cache -o Dir::Cache::pkgcache="$work/apt/pkgcache.bin" \
    -o Dir::Cache::srcpkgcache="$work/apt/srcpkgcache.bin" \
    depends linux-image-armmp:armhf 2>/dev/null |
    sed -n 's/^ *Depends: linux-image-\(.*\)-armmp:armhf$/\1/p' | head -n 1 ||
    true
}
abi=$(resolve_abi)
if [[ -z $abi ]] && (( ! need_update )) && (( ! ${#missing[@]} )); then
  need_root "apt-get update (to find the armmp kernel)"
  say "apt-get update"
  apt-get update -qq
  abi=$(resolve_abi)
fi
if [[ -z $abi ]]; then
  echo "board: cannot resolve the armmp kernel from linux-image-armmp:armhf" >&2
  exit 1
fi
release=$abi-armmp
series=$(echo "$abi" | cut -d. -f1-2)   # 6.1.0-58 -> 6.1
say "kernel $release"

# --- Packages taken apart, not installed ---------------------------------------
debs=$work/debs
mkdir -p "$debs"
unpacked=$work/root-$release
if [[ ! -f $unpacked/.done ]]; then
  wanted=("linux-image-$release:armhf" "linux-headers-$release:armhf"
          "linux-headers-$abi-common" "linux-kbuild-$series"
          "busybox-static:armhf")
  say "downloading ${wanted[*]}"
  rm -rf "$debs" "$unpacked"
  mkdir -p "$debs" "$unpacked"
  # apt's sandbox user may not write here: apt warns and downloads anyway.
  if ! (cd "$debs" && apt-get download -qq "${wanted[@]}") \
       > "$work/download.log" 2>&1; then
    cat "$work/download.log" >&2
    exit 1
  fi
  for deb in "$debs"/*.deb; do
    dpkg -x "$deb" "$unpacked"
  done
  # The headers' Makefile includes the common tree by its installed path.
  sed -i "s#include /usr/src/#include $unpacked/usr/src/#" \
    "$unpacked/usr/src/linux-headers-$release/Makefile"
  touch "$unpacked/.done"
fi
# libubootenv's fw_printenv and fw_setenv for armhf with the libraries
# they load: the A/B scenario delivers them beside the update, to read
# and write the environment on the device itself (board/spinor-ab.sh).
uenv=$work/libubootenv-armhf
if [[ ! -f $uenv/.done ]]; then
  say "downloading libubootenv-tool:armhf and its libraries"
  rm -rf "$uenv"
  mkdir -p "$uenv/debs" "$uenv/root" "$uenv/bin" "$uenv/lib"
  if ! (cd "$uenv/debs" && apt-get download -qq libubootenv-tool:armhf \
         libubootenv0.1:armhf zlib1g:armhf libc6:armhf) \
       > "$work/download-libubootenv.log" 2>&1; then
    cat "$work/download-libubootenv.log" >&2
    exit 1
  fi
  for deb in "$uenv"/debs/*.deb; do
    dpkg -x "$deb" "$uenv/root"
  done
  cp "$uenv/root/usr/bin/fw_printenv" "$uenv/root/usr/bin/fw_setenv" "$uenv/bin/"
  for lib in lib/ld-linux-armhf.so.3 lib/arm-linux-gnueabihf/libc.so.6 \
             lib/arm-linux-gnueabihf/libz.so.1 \
             usr/lib/arm-linux-gnueabihf/libubootenv.so.0; do
    cp -L "$uenv/root/$lib" "$uenv/lib/"
  done
  rm -rf "$uenv/debs" "$uenv/root"
  touch "$uenv/.done"
fi

headers=$unpacked/usr/src/linux-headers-$release
modules=$unpacked/lib/modules/$release

# --- The two flash modules -------------------------------------------------------
# mtdram (RAM-backed flash, changed to program like NOR) and cmdlinepart
# (partitions from mtdparts=), from the kernel's own sources.
source_tar=/usr/src/linux-source-$series.tar.xz
source_version=$(dpkg-query -W -f='${Version}' "linux-source-$series")
moddir=$work/modules-$release
stamp="$source_version $(sha256sum "$board/mtdram-nor.patch" | cut -c1-16)"
if [[ ! -f $moddir/mtdram.ko || ! -f $moddir/cmdlinepart.ko ||
      "$(cat "$moddir/.stamp" 2>/dev/null)" != "$stamp" ]]; then
  say "building mtdram.ko and cmdlinepart.ko for $release"
  rm -rf "$moddir"
  mkdir -p "$moddir"
  tar -xJf "$source_tar" -C "$moddir" --strip-components=4 \
    "linux-source-$series/drivers/mtd/devices/mtdram.c" \
    "linux-source-$series/drivers/mtd/parsers/cmdlinepart.c"
  patch -s "$moddir/mtdram.c" < "$board/mtdram-nor.patch"
  # Defaults only; every load passes total_size and erase_size.
  cat > "$moddir/Kbuild" <<'EOF'
obj-m := mtdram.o cmdlinepart.o
ccflags-y := -DCONFIG_MTDRAM_TOTAL_SIZE=4096 -DCONFIG_MTDRAM_ERASE_SIZE=4
EOF
  make -s -C "$headers" M="$moddir" ARCH=arm \
    CROSS_COMPILE=arm-linux-gnueabi- modules
  echo "$stamp" > "$moddir/.stamp"
fi

# --- Kernel and initramfs -------------------------------------------------------
# publish NEW FILE: NEW renamed over FILE, unless they are equal: a boot
# of another board run that reads FILE meanwhile sees it whole.
publish() {
  if cmp -s "$1" "$2"; then
    rm "$1"
  else
    mv "$1" "$2"
  fi
}
cp "$unpacked/boot/vmlinuz-$release" "$work/vmlinuz.new"
publish "$work/vmlinuz.new" "$work/vmlinuz"

# find_module NAME: the module file of the kernel package.
find_module() {
  find "$modules/kernel" -name "$1.ko" -o -name "$1.ko.xz" | head -n 1
}

# Stock modules for the two disks, dependencies first.
declare -A seen=()
load_order=()
add_module() {
  local name=$1 file deps dep
  [[ -n ${seen[$name]:-} ]] && return 0
  seen[$name]=1
  file=$(find_module "$name")
  if [[ -z $file ]]; then
    echo "board: module $name is not in the kernel package" >&2
    exit 1
  fi
  if [[ $file == *.xz ]]; then
    deps=$(xz -dc "$file" | tr '\0' '\n' | sed -n 's/^depends=//p')
  else
    deps=$(tr '\0' '\n' < "$file" | sed -n 's/^depends=//p')
  fi
  for dep in ${deps//,/ }; do
    add_module "$dep"
  done
  load_order+=("$name:$file")
}
add_module virtio_mmio
add_module virtio_blk

initramfs=$work/initramfs
rm -rf "$initramfs"
mkdir -p "$initramfs"/{bin,dev,proc,sys,lib/modules,in,out}
cp "$unpacked/bin/busybox" "$initramfs/bin/busybox"
for applet in sh mount insmod rmmod cat dd tar sync poweroff mkdir echo \
              sleep ls grep sed cut head tr printf od; do
  ln -s busybox "$initramfs/bin/$applet"
done
: > "$initramfs/lib/modules/load"
for entry in "${load_order[@]}"; do
  name=${entry%%:*}
  file=${entry#*:}
  if [[ $file == *.xz ]]; then
    xz -dc "$file" > "$initramfs/lib/modules/$name.ko"
  else
    cp "$file" "$initramfs/lib/modules/$name.ko"
  fi
  echo "$name.ko" >> "$initramfs/lib/modules/load"
done
cp "$moddir/mtdram.ko" "$moddir/cmdlinepart.ko" "$initramfs/lib/modules/"
install -m 755 "$board/guest-init.sh" "$initramfs/init"
pack_initramfs "$initramfs" > "$work/initrd.gz.new"
publish "$work/initrd.gz.new" "$work/initrd.gz"

# --- The SPI NOR board's initramfs ------------------------------------------------
# The same kernel on qemu's ast2600-evb: its firmware flash is an emulated
# SPI NOR chip, driven by the kernel's stock spi-nor and spi-aspeed-smc
# modules; partitions come from cmdlinepart. The device tree is the
# kernel package's own.
cp "$unpacked/usr/lib/linux-image-$release/aspeed-ast2600-evb.dtb" \
  "$work/ast2600-evb.dtb.new"
publish "$work/ast2600-evb.dtb.new" "$work/ast2600-evb.dtb"
spinor=$work/initramfs-spinor
rm -rf "$spinor"
mkdir -p "$spinor"/{bin,dev,proc,sys,lib/modules,in,out}
cp "$unpacked/bin/busybox" "$spinor/bin/busybox"
for applet in sh mount umount insmod rmmod cat dd tar mkdir echo sleep tr \
              od base64 sed cut seq kill reboot watchdog; do
  ln -s busybox "$spinor/bin/$applet"
done
for name in spi-nor spi-aspeed-smc; do
  file=$(find_module "$name")
  if [[ -z $file ]]; then
    echo "board: module $name is not in the kernel package" >&2
    exit 1
  fi
  if [[ $file == *.xz ]]; then
    xz -dc "$file" > "$spinor/lib/modules/$name.ko"
  else
    cp "$file" "$spinor/lib/modules/$name.ko"
  fi
done
# jffs2, dependencies first, for the run from a file system that the
# update itself erases (board/spinor-jffs2.sh): lib/modules/jffs2.load.
seen=()
load_order=()
add_module jffs2
: > "$spinor/lib/modules/jffs2.load"
for entry in "${load_order[@]}"; do
  name=${entry%%:*}
  file=${entry#*:}
  if [[ $file == *.xz ]]; then
    xz -dc "$file" > "$spinor/lib/modules/$name.ko"
  else
    cp "$file" "$spinor/lib/modules/$name.ko"
  fi
  echo "$name.ko" >> "$spinor/lib/modules/jffs2.load"
done
# mtdram as well: a device registered before the chip's partitions and
# then removed renumbers them (board/spinor-run.sh, "renumbered").
cp "$moddir/mtdram.ko" "$moddir/cmdlinepart.ko" "$spinor/lib/modules/"
install -m 755 "$board/spinor-init.sh" "$spinor/init"
pack_initramfs "$spinor" > "$work/initrd-spinor.gz.new"
publish "$work/initrd-spinor.gz.new" "$work/initrd-spinor.gz"
say "kernel and initramfs ready in build/board/"
