#!/bin/bash
# The A/B update on the SPI NOR board booted from its flash: U-Boot boots
# the slot its environment names, the updater (board/ab.manifest, built
# by tools/build-update.sh, sealed and bound to board/ab-proc-mtd.txt)
# writes the other slot and switches the environment, U-Boot boots the
# new slot, and the same updater run from it confirms it.
#
#   board/spinor-ab.sh            the cycle, a broken new slot, the other
#                                 life-cycle cases (no cuts)
#   board/spinor-ab.sh --cuts     the chain of cuts (its own folder, so it
#                                 may run beside the other cases)
#   board/spinor-ab.sh --demo     the cycle only, its reports shown
#   board/spinor-ab.sh --sweep [N [FROM]]
#                                 power cuts over the whole cycle (every
#                                 erase, programmed bytes spread over each
#                                 write, N of them per write, default 10,
#                                 then 4 boundary bytes: 63 to 66 points
#                                 with this board's images), from the FROM-th
#                                 on (0, the first, by default: a stopped
#                                 sweep goes on): a board command, hours
#                                 long
#
# The chip starts as a device leaves the factory: U-Boot, the default
# environment in copy 1 (copy 2 erased), the old image (marker "a") in
# both slots. The new image is the same kernel and initramfs with the
# marker "b". Every slot's job (board/spinor-init.sh runs /in/job)
# records its marker and /proc/cmdline, and runs the updater it finds in
# the data partition (mtd5, a tar with "fwupdate", placed there by the
# host: the update's delivery) with its report on the console as
# "board: report: ...". A boot is one qemu run on the chip file; the next
# boot is a power cycle.
#
# The cycle (3 boots): boot 1 runs slot A and the update: slot b written,
# the boot switched (environment copy 2). Boot 2: U-Boot boots slot B
# (fwslot=b, marker b, bootcount 1), the updater confirms with one
# environment write. Boot 3: still slot B, the updater touches nothing:
# the chip counts 0 erases and 0 programmed bytes; the environment is
# fwslot=b upgrade_available=0 bootcount=0 (fw_printenv on the chip file).
#
# A broken new slot (2 boots, fresh chip): the new FIT with one byte of
# its kernel changed after packing, so that the kernel's sha256 does not
# match. U-Boot refuses it three times (bootcount 1, 2, 3), runs
# altbootcmd and boots slot A; the operator sees it on the command line
# (fwslot=a), in the environment (fwslot=a upgrade_available=0
# bootcount=0) and on U-Boot's console ("Bootlimit (3) exceeded"). The
# broken update, left in the data partition, runs on A and is refused
# (not armed again); the next release beside it, whose /init exits, is
# armed. Its boot (one power-on): the kernel panics three times
# (panic=-1), U-Boot goes back to A, where that update is refused and the
# next one, whose /init hangs, is armed. Its boot: the watchdog resets
# the board three times (the kernel feeds it only for
# watchdog.open_timeout= seconds; the good slots' /init feeds it), U-Boot
# goes back to A, and the hanging update, left alone in the data
# partition, is refused: the chip counts U-Boot's saves only.
#
# The cuts (one chain, fresh chip): each boot is cut at one chip
# operation (chip_trace, the chip file made exact by the replay of the
# trace), and the next boot, on that chip, shows which slot U-Boot booted
# and runs the update again up to its own cut:
#   1. install: the slot's first erase
#   2. install: the slot's last programmed byte
#   3. install: the environment copy's first erase
#   4. install: the environment copy's middle byte
#   5. install: the environment copy's last byte
#   6. U-Boot's bootcount save (its erase of the copy it writes)
#   7. confirm: the environment copy's first erase
# and a last boot without a cut completes the cycle: slot B, confirmed,
# the slot and both environment variables as after the cycle.
#
# libubootenv on the device (fw_printenv and fw_setenv for armhf with their
# libraries, delivered beside the updaters, on /dev/mtd1 and /dev/mtd2):
# after boots 1 and 2 it reads the switch and the confirmation; boot 4
# sets a variable with fw_setenv and runs the update again, which reads
# libubootenv's copy, confirms once more and keeps the variable.
#
# The confirmation at boot, without an engine (from the chip the cycle's
# first boot left, 2 boots): the job runs tools/fwupdate-confirm.sh,
# delivered beside the updater with a health check, in place of the
# updater. Its health check fails: nothing but U-Boot's save is written,
# the environment stays fwslot=b upgrade_available=1 bootcount=1. The
# next boot's passes: the updater confirms slot b (b 0 0).
#
# Another update on slot b while it is on trial (from the chip the
# cycle's first boot left, 1 boot): refused, slot a untouched. Two updates
# in one boot of slot A, the second while the switch to B is pending, cut
# at its first erase of slot B (2 boots, fresh chip): the next boot is
# slot A.
#
# Work files: build/board/spinor/ab/ (--cuts: build/board/spinor/ab-cuts/).
# Exit status 0 when all holds.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/board/common.sh"
board_prefix=ab
mode="test"
sweep_points=10
sweep_from=0
case ${1:-} in
  --demo) mode=demo ;;
  --cuts) mode=cuts ;;
  --sweep) mode=sweep; sweep_points=${2:-10}; sweep_from=${3:-0} ;;
  '') ;;
  *) echo "usage: board/spinor-ab.sh [--demo | --cuts | --sweep [N [FROM]]]" >&2; exit 2 ;;
esac
if [[ ! $sweep_points =~ ^[1-9][0-9]{0,2}$ || ! $sweep_from =~ ^[0-9]{1,4}$ ]]; then
  echo "board/spinor-ab.sh: --sweep takes N from 1 to 999 and FROM from 0" >&2
  exit 2
fi

board_spinor_start || exit $?
"$board/uboot-build.sh"
timing "U-Boot ready"

dir=$work/spinor/ab
[[ $mode == cuts ]] && dir=$work/spinor/ab-cuts
rm -rf "$dir"
mkdir -p "$dir/update"
chip=$dir/chip.bin
env_copy=0x10000
slot_b=$((0x1100000))
data=$((0x2100000))
block=4096
problems=()

# --- The images and the updaters ------------------------------------------------------
for image in a b; do
  mkdir -p "$dir/in-$image"
  echo "$image" > "$dir/in-$image/image"
  cat > "$dir/in-$image/job" <<'JOB'
cat /in/image > "$1/image"
cat /proc/cmdline > "$1/cmdline"
mkdir -p /tmp/update
# libubootenv's tools, delivered beside the update, on the device's own
# /dev/mtd1 and /dev/mtd2.
printf '/dev/mtd1 0x0 0x10000\n/dev/mtd2 0x0 0x10000\n' > /tmp/fw_env.config
uenv() {
  tool=$1
  shift
  /tmp/update/uenv/lib/ld-linux-armhf.so.3 --library-path /tmp/update/uenv/lib \
    "/tmp/update/uenv/bin/$tool" -c /tmp/fw_env.config "$@"
}
tar -xf /dev/mtd5 -C /tmp/update 2> /dev/null
if [ -f /tmp/update/fwupdate-confirm.sh ]; then
  # The boot-time confirmation (tools/fwupdate-confirm.sh) in place of
  # the update, with the health check delivered beside it.
  { sh /tmp/update/fwupdate-confirm.sh --updater /tmp/update/fwupdate \
      --health-check /tmp/update/health-check; echo "$?" > "$1/exit"; } 2>&1 |
    tee -a "$1/report" | sed 's/^/board: report: /'
  echo "board: report end, exit $(cat "$1/exit")"
  uenv fw_printenv > "$1/printenv-fwupdate" 2>&1
elif [ -x /tmp/update/fwupdate ]; then
  for u in fwupdate fwupdate2; do
    [ -x "/tmp/update/$u" ] || continue
    if [ -f "/tmp/update/setenv-$u" ]; then
      uenv fw_setenv -s "/tmp/update/setenv-$u" > "$1/setenv-$u" 2>&1
      echo "exit $?" >> "$1/setenv-$u"
    fi
    { "/tmp/update/$u"; echo "$?" > "$1/exit"; } 2>&1 | tee -a "$1/report" |
      sed 's/^/board: report: /'
    echo "board: report end, exit $(cat "$1/exit")"
    uenv fw_printenv > "$1/printenv-$u" 2>&1
  done
else
  echo "board: no update in the data partition"
fi
JOB
  "$board/spinor-flash-chip.sh" slot "$dir/in-$image" "$dir/fit-$image"
done
fit_size=$(stat -c %s "$dir/fit-b")
# The broken image: one byte of the kernel's data changed after packing
# (the kernel is the FIT's first image, 5 MB from a few hundred bytes on;
# U-Boot's refusal names the kernel's hash).
cp "$dir/fit-b" "$dir/fit-broken"
flip_byte "$dir/fit-broken" 65536
if [[ $mode == test ]]; then
  # Two releases whose kernel boots and whose userland does not: their
  # /init says so and then sleeps for ever (no watchdog fed), or exits
  # (the kernel panics, and panic=-1 resets the board).
  for image in hung panic; do
    mkdir -p "$dir/in-$image"
    echo "$image" > "$dir/in-$image/image"
  done
  printf '#!/bin/sh\nPATH=/bin\necho "board: slot init hangs"\nwhile :; do sleep 60; done\n' \
    > "$dir/in-hung/init"
  printf '#!/bin/sh\necho "board: slot init exits"\nexit 1\n' > "$dir/in-panic/init"
  for image in hung panic; do
    "$board/spinor-flash-chip.sh" slot "$dir/in-$image" "$dir/fit-$image"
  done
fi
timing "slot images: $fit_size bytes"

# build NAME FIT: the updater of board/ab.manifest with FIT as slot.itb.
build() {
  local out=$dir/update-$1
  mkdir -p "$out"
  cp "$root/board/ab.manifest" "$out/ab.manifest"
  cp "$2" "$out/slot.itb"
  FWUPDATE_HOST_TOOLS=$(dirname "$BOARD_FWPACK") "$root/tools/build-update.sh" \
    --erase-size 0x1000 --proc-mtd "$root/board/ab-proc-mtd.txt" "$out/ab.manifest" \
    "$root/build/board-update-ab-$1" > "$out/build.log" 2>&1 || { cat "$out/build.log"; exit 1; }
  tail -n 1 "$out/build.log" > "$out/updater"
  mkdir -p "$dir/deliver-$1"
  cp "$(cat "$out/updater")" "$dir/deliver-$1/fwupdate"
  pack_delivery "$1"
}
# pack_delivery NAME: the tar of $dir/deliver-NAME, with libubootenv's
# tools beside the updaters.
pack_delivery() {
  rm -rf "$dir/deliver-$1/uenv"
  cp -r "$work/libubootenv-armhf" "$dir/deliver-$1/uenv"
  tar -cf "$dir/delivery-$1.tar" --format=ustar --owner=0 --group=0 \
    -C "$dir/deliver-$1" .
}
build good "$dir/fit-b"
if [[ $mode == test ]]; then
  build broken "$dir/fit-broken"
  build panic "$dir/fit-panic"
  build hung "$dir/fit-hung"
  # The delivery left in place after each fall-back, with the next
  # release beside it: the broken update and the panicking one; the
  # panicking one and the hanging one.
  for pair in broken:panic panic:hung; do
    mkdir -p "$dir/deliver-${pair/:/-}"
    cp "$(cat "$dir/update-${pair%:*}/updater")" "$dir/deliver-${pair/:/-}/fwupdate"
    cp "$(cat "$dir/update-${pair#*:}/updater")" "$dir/deliver-${pair/:/-}/fwupdate2"
    pack_delivery "${pair/:/-}"
  done
  # Two updates run one after the other in one boot: the good one, then
  # the broken one (a later release) while the switch to b is pending.
  mkdir -p "$dir/deliver-two"
  cp "$(cat "$dir/update-good/updater")" "$dir/deliver-two/fwupdate"
  cp "$(cat "$dir/update-broken/updater")" "$dir/deliver-two/fwupdate2"
  pack_delivery two
  # The good update again, after fw_setenv on the device set a variable
  # of the operator's.
  mkdir -p "$dir/deliver-setenv"
  cp "$(cat "$dir/update-good/updater")" "$dir/deliver-setenv/fwupdate"
  printf 'note=from-the-device\n' > "$dir/deliver-setenv/setenv-fwupdate"
  pack_delivery setenv
  # The good updater with tools/fwupdate-confirm.sh and a health check
  # that fails, or passes.
  for health in fail pass; do
    mkdir -p "$dir/deliver-confirm-$health"
    cp "$(cat "$dir/update-good/updater")" "$dir/deliver-confirm-$health/fwupdate"
    cp "$root/tools/fwupdate-confirm.sh" "$dir/deliver-confirm-$health/"
    printf '#!/bin/sh\necho "board health: %s"\n[ %s = pass ]\n' "$health" "$health" \
      > "$dir/deliver-confirm-$health/health-check"
    chmod 0755 "$dir/deliver-confirm-$health/health-check"
    pack_delivery "confirm-$health"
  done
fi
timing "updaters built: $(stat -c %s "$dir/delivery-good.tar") bytes delivered"
# The boots read only this run's folder and what is built: another board
# run may prepare and build meanwhile.
board_unlock

# --- Helpers -------------------------------------------------------------------------
# fresh: the chip as the factory leaves it, the good update delivered.
fresh() {
  "$board/spinor-flash-chip.sh" chip "$chip" "$dir/fit-a" "$dir/fit-a"
  deliver good
}
# deliver good|broken|none: the update in the data partition, or none.
deliver() {
  if [[ $1 == none ]]; then
    head -c 4096 /dev/zero | tr '\0' '\377' > "$dir/delivery-none.tar"
  fi
  dd if="$dir/delivery-$1.tar" of="$chip" bs=64K seek="$data" oflag=seek_bytes \
    conv=notrunc status=none
}
"$board/spinor-flash-chip.sh" env-config "$chip" > "$dir/fw_env.config"
# on_device RUN_DIR: fwslot, upgrade_available and bootcount as
# fw_printenv printed them on the device after its (last) update run.
on_device() {
  local f=$1/out/printenv-fwupdate2
  [[ -f $f ]] || f=$1/out/printenv-fwupdate
  [[ -f $f ]] || { echo none; return; }
  for v in fwslot upgrade_available bootcount; do
    sed -n "s/^$v=//p" "$f" | tail -n 1 | grep . || echo none
  done | tr '\n' ' ' | sed 's/ $//'
}
# env_flags: the flag bytes of the two environment copies in the chip file.
env_flags() {
  echo "$(od -An -tu1 -j $((0xe0004)) -N1 "$chip" | tr -d ' ') $(od -An -tu1 -j $((0xf0004)) -N1 "$chip" | tr -d ' ')"
}
# report_line RUN_DIR PATTERN: the updater's report lines that match.
report_line() { grep -E "$2" "$1/out/report" 2> /dev/null | tr '\n' ' ' | sed 's/ $//' || true; }
slot_b_is() { cmp -s -n "$fit_size" -i "0:$slot_b" "$1" "$chip" && echo yes || echo no; }
counts() {
  echo "$(chip_field "$1/chip" erases) erases, $(chip_field "$1/chip" programmed) bytes programmed"
}
# boot NAME [ARGS...]: one boot from the flash in $dir/NAME.
boot() {
  local name=$1
  shift
  mkdir -p "$dir/$name"
  "$board/spinor-boot.sh" "$dir/$name" "$chip" --flash "$@"
}
# show RUN_DIR: the updater's report as the operator sees it.
show() { sed 's/^/    /' "$1/out/report" 2> /dev/null || true; }

# The slot's write: the 4 KiB blocks of the write's range (7 MiB, from
# board/ab.manifest) that differ between the old and the new image, each
# padded with 0xff (erased and programmed), and its programmed bytes.
range=$((7 << 20))
for image in a b; do
  { cat "$dir/fit-$image"; head -c $((range - $(stat -c %s "$dir/fit-$image"))) /dev/zero |
      tr '\0' '\377'; } > "$dir/range-$image"
done
{ cmp -l "$dir/range-a" "$dir/range-b" || true; } |
  awk -v b=$block -v size="$fit_size" '{ k = int(($1 - 1) / b); if (!(k in s)) { s[k]; n++
    e = (k + 1) * b; if (e > size) e = size; if (e > k * b) p += e - k * b } }
    END { print n + 0, p + 0 }' > "$dir/slot-write"
read -r slot_blocks slot_bytes < "$dir/slot-write"
env_bytes=$((env_copy))
say "the slot's write: $slot_blocks blocks, $slot_bytes bytes; the environment copy: $((env_copy / block)) blocks, $env_bytes bytes"

# --- The cycle -----------------------------------------------------------------------
cycle() {
  fresh
  boot boot1
  timing "boot 1: slot a, the update"
  check "boot 1: U-Boot" "$(uboot_boots "$dir/boot1")" a1
  check "boot 1: image, fwslot" "$(cat "$dir/boot1/out/image") $(booted "$dir/boot1")" "a a"
  check "boot 1: /proc/mtd" "$(cmp -s "$dir/boot1/out/proc_mtd" "$root/board/ab-proc-mtd.txt" && echo as board/ab-proc-mtd.txt)" \
    "as board/ab-proc-mtd.txt"
  check "boot 1: report" "$(report_line "$dir/boot1" '^slot |^boot switched') exit $(cat "$dir/boot1/out/exit")" \
    "slot a running, slot b to be written boot switched to slot b: environment copy 2 written exit 0"
  check "boot 1: chip" "$(counts "$dir/boot1")" \
    "$((slot_blocks + env_copy / block)) erases, $((slot_bytes + env_bytes)) bytes programmed"
  check "boot 1: slot b holds the new image" "$(slot_b_is "$dir/fit-b")" yes
  check "boot 1: environment" "$(env_state)" "b 1 0"
  check "boot 1: fw_printenv on the device" "$(on_device "$dir/boot1")" "b 1 0"
  [[ $mode == demo ]] && show "$dir/boot1"
  cp "$chip" "$dir/chip.switched"

  boot boot2
  timing "boot 2: slot b, the confirmation"
  check "boot 2: U-Boot" "$(uboot_boots "$dir/boot2")" b1
  check "boot 2: image, fwslot" "$(cat "$dir/boot2/out/image") $(booted "$dir/boot2")" "b b"
  check "boot 2: report" "$(report_line "$dir/boot2" '^slot ') exit $(cat "$dir/boot2/out/exit")" \
    "slot b running holds this update slot b confirmed: environment copy 2 written exit 0"
  say "boot 2: chip: $(counts "$dir/boot2") (U-Boot's bootcount save and the confirmation)"
  # U-Boot erases the 64 KiB copy it saves, the confirmation its one
  # environment write's block.
  check "boot 2: erases" "$(chip_field "$dir/boot2/chip" erases)" 2
  check "boot 2: environment" "$(env_state)" "b 0 0"
  check "boot 2: fw_printenv on the device" "$(on_device "$dir/boot2")" "b 0 0"
  [[ $mode == demo ]] && show "$dir/boot2"

  boot boot3
  timing "boot 3: slot b, the update again"
  check "boot 3: U-Boot" "$(uboot_boots "$dir/boot3")" b1
  check "boot 3: image, fwslot" "$(cat "$dir/boot3/out/image") $(booted "$dir/boot3")" "b b"
  check "boot 3: report" "$(report_line "$dir/boot3" '^slot ') exit $(cat "$dir/boot3/out/exit")" \
    "slot b running holds this update slot b confirmed: environment unchanged exit 0"
  check "boot 3: chip" "$(counts "$dir/boot3")" "0 erases, 0 bytes programmed"
  check "boot 3: environment" "$(env_state)" "b 0 0"
  [[ $mode == demo ]] && show "$dir/boot3"
  cp "$chip" "$dir/chip.done"
  [[ $mode == demo ]] && return

  # fw_setenv on the device sets a variable; the same update run next
  # reads libubootenv's copy, confirms again and keeps the variable.
  deliver setenv
  boot boot4 --no-bytes
  timing "boot 4: fw_setenv on the device, then the update"
  check "boot 4: fw_setenv" "$(tail -n 1 "$dir/boot4/out/setenv-fwupdate" 2> /dev/null)" "exit 0"
  say "boot 4: flags after fw_setenv and the update: $(env_flags)"
  check "boot 4: report" "$(report_line "$dir/boot4" '^slot ' | sed 's/copy [12] written/copy N written/') exit $(cat "$dir/boot4/out/exit")" \
    "slot b running holds this update slot b confirmed: environment copy N written exit 0"
  check "boot 4: fw_printenv on the device" \
    "$(on_device "$dir/boot4") $(grep -c '^note=from-the-device$' "$dir/boot4/out/printenv-fwupdate")" "b 0 0 1"
  check "boot 4: environment, note" "$(env_state) $(env_of note)" "b 0 0 from-the-device"
}

# --- The confirmation at boot, without an engine ----------------------------------
# From the chip the cycle's first boot left (slot b switched to, on
# trial), the boot's job runs tools/fwupdate-confirm.sh in place of the
# updater: with a health check that fails, nothing is written and slot b
# stays on trial; on the next boot, with one that passes, the updater
# confirms slot b.
boot_confirm() {
  cp "$dir/chip.switched" "$chip"
  deliver confirm-fail
  boot confirm1 --no-bytes
  timing "confirm 1: slot b on trial, the health check fails"
  check "confirm 1: U-Boot, slot booted" "$(uboot_boots "$dir/confirm1") $(booted "$dir/confirm1")" "b1 b"
  check "confirm 1: log" "$(report_line "$dir/confirm1" '^fwupdate-confirm: (check: slot b to be|health check)') exit $(cat "$dir/confirm1/out/exit")" \
    "fwupdate-confirm: check: slot b to be confirmed: environment copy 2 to be written fwupdate-confirm: health check: board health: fail fwupdate-confirm: health check failed (exit status 1): slot b is not confirmed; U-Boot goes back to the other slot after bootlimit boots exit 0"
  check "confirm 1: erases (U-Boot's save only)" "$(chip_field "$dir/confirm1/chip" erases)" 1
  check "confirm 1: environment" "$(env_state)" "b 1 1"
  deliver confirm-pass
  boot confirm2 --no-bytes
  timing "confirm 2: slot b on trial, the health check passes"
  check "confirm 2: U-Boot, slot booted" "$(uboot_boots "$dir/confirm2") $(booted "$dir/confirm2")" "b2 b"
  check "confirm 2: log" "$(report_line "$dir/confirm2" '^fwupdate-confirm: (report: slot b confirmed|slot b confirmed|health check passed)') exit $(cat "$dir/confirm2/out/exit")" \
    "fwupdate-confirm: health check passed: confirming slot b fwupdate-confirm: report: slot b confirmed: environment copy 1 written fwupdate-confirm: slot b confirmed exit 0"
  check "confirm 2: environment, slot b" "$(env_state) $(slot_b_is "$dir/fit-b")" "b 0 0 yes"
  check "confirm 2: fw_printenv on the device" "$(on_device "$dir/confirm2")" "b 0 0"
}

# --- A broken new slot, one whose /init panics, one whose /init hangs -----------------
# not_armed SLOT_FROM SLOT_BACK: the updater's line for an update the boot
# went back from.
not_armed() {
  echo "this update was not confirmed on slot $1 and the boot went back to slot $2: say 'option retry on' in the manifest to arm it again; nothing written"
}
# first_run RUN_DIR: fwslot, upgrade_available and bootcount as
# fw_printenv printed them on the device after the boot's first updater.
first_run() {
  for v in fwslot upgrade_available bootcount; do
    sed -n "s/^$v=//p" "$1/out/printenv-fwupdate" 2> /dev/null | tail -n 1 | grep . || echo none
  done | tr '\n' ' ' | sed 's/ $//'
}
# console_count RUN_DIR TEXT: the console's lines holding TEXT.
console_count() { tr -d '\r' < "$1/console.log" | grep -cF -- "$2" || true; }
# Each fall-back is one power-on: U-Boot counts three boots of b, each
# ended by U-Boot itself (a kernel hash that does not match), a kernel
# panic (panic=-1) or the watchdog, then runs altbootcmd and boots a. The
# updater left in the data partition then runs on a, is refused and
# writes nothing; the next release beside it is armed, and falls back in
# the next power-on.
fallback() {
  fresh
  deliver broken
  boot broken1 --no-bytes
  timing "broken 1: slot a, the broken update"
  check "broken 1: report" "$(report_line "$dir/broken1" '^boot switched') exit $(cat "$dir/broken1/out/exit")" \
    "boot switched to slot b: environment copy 2 written exit 0"
  deliver broken-panic
  boot broken2 --no-bytes
  timing "broken 2: slot b refused, back to a; the panicking release installed"
  check "broken 2: U-Boot" "$(uboot_boots "$dir/broken2")" "b1 b2 b3 a0"
  check "broken 2: U-Boot's hash check" \
    "$(console_count "$dir/broken2" "Bad hash value for 'hash' hash node in 'kernel' image node")" 3
  check "broken 2: bootlimit" "$(console_count "$dir/broken2" 'Bootlimit (3) exceeded')" 1
  check "broken 2: image, fwslot" "$(cat "$dir/broken2/out/image") $(booted "$dir/broken2")" "a a"
  check "broken 2: the broken update again, then the next" \
    "$(report_line "$dir/broken2" '^this update|^slot a running|^boot switched')" \
    "$(not_armed b a) slot a running, slot b to be written boot switched to slot b: environment copy 2 written"
  check "broken 2: environment after the broken update" "$(first_run "$dir/broken2")" "a 0 0"

  deliver panic-hung
  boot panic2 --no-bytes
  timing "panic: slot b's /init exits three times, back to a; the hanging release installed"
  check "panic: U-Boot" "$(uboot_boots "$dir/panic2")" "b1 b2 b3 a0"
  check "panic: kernel panics" "$(console_count "$dir/panic2" 'Kernel panic - not syncing: Attempted to kill init')" 3
  check "panic: image, fwslot" "$(cat "$dir/panic2/out/image") $(booted "$dir/panic2")" "a a"
  check "panic: the panicking update again, then the next" \
    "$(report_line "$dir/panic2" '^this update|^slot a running|^boot switched')" \
    "$(not_armed b a) slot a running, slot b to be written boot switched to slot b: environment copy 2 written"
  check "panic: environment after the panicking update" "$(first_run "$dir/panic2")" "a 0 0"

  # The hanging update alone is left: on a, it writes nothing, so the
  # chip counts U-Boot's saves only (each erases and writes its 64 KiB
  # copy and programs the other copy's flag byte).
  deliver hung
  boot hung2
  timing "hung: slot b's /init hangs three times, the watchdog resets, back to a"
  check "hung: U-Boot" "$(uboot_boots "$dir/hung2")" "b1 b2 b3 a0"
  check "hung: slot b's /init" "$(console_count "$dir/hung2" 'board: slot init hangs')" 3
  check "hung: image, fwslot" "$(cat "$dir/hung2/out/image") $(booted "$dir/hung2")" "a a"
  check "hung: the hanging update again" "$(report_line "$dir/hung2" '^this update|^slot ') exit $(cat "$dir/hung2/out/exit")" \
    "$(not_armed b a) exit 255"
  local saves
  saves=$(console_count "$dir/hung2" 'Saving Environment to SPIFlash')
  check "hung: chip (U-Boot's $saves saves only)" "$(counts "$dir/hung2")" \
    "$saves erases, $((saves * (env_bytes + 1))) bytes programmed"
  check "hung: environment, slot b" \
    "$(env_state) $(cmp -s -n "$(stat -c %s "$dir/fit-hung")" -i "0:$slot_b" "$dir/fit-hung" "$chip" && echo hung)" \
    "a 0 0 hung"
  check "hung: fw_printenv on the device" "$(on_device "$dir/hung2")" "a 0 0"
}

# --- Another update while the new slot is on trial, or while the switch is pending ---
# Slot b booted on trial (U-Boot counts its boot) and another update run
# there: slot a is the only slot known to boot, so the update is refused
# and the chip is untouched but for U-Boot's bootcount save.
trial() {
  cp "$dir/chip.switched" "$chip"
  deliver broken
  boot trial1 --no-bytes
  timing "trial: slot b on trial, another update"
  check "trial: U-Boot" "$(uboot_boots "$dir/trial1")" b1
  check "trial: report" "$(report_line "$dir/trial1" '^slot ') exit $(cat "$dir/trial1/out/exit")" \
    "slot b is on trial and does not hold this update: confirm it, or go back to slot a; nothing written exit 255"
  check "trial: erases (U-Boot's save only)" "$(chip_field "$dir/trial1/chip" erases)" 1
  check "trial: environment, slot b" "$(env_state) $(slot_b_is "$dir/fit-b")" "b 1 1 yes"
}

# From slot a, the good update switches to b; the broken one, run next in
# the same boot, first sets the boot back to a (environment copy 1, 16
# erases), then writes b. A cut at b's first erase: the next boot is slot
# a, whole.
pending() {
  fresh
  deliver two
  cut_boot pending1 "a second update: slot b's first erase" erase $((slot_blocks + 16 + 16 + 1))
  check "pending: environment at the cut" "$(env_state)" "a 0 0"
  deliver none
  boot pending2 --no-bytes
  timing "pending: the boot after the cut"
  check "pending: U-Boot, slot booted" "$(uboot_boots "$dir/pending2") $(booted "$dir/pending2")" "a1 a"
  check "pending: image" "$(cat "$dir/pending2/out/image")" a
}

# --- Power cuts ------------------------------------------------------------------------
# cut_boot NAME LABEL KIND K: a boot cut after the chip's K-th erase or
# programmed byte; prints the point, the slot booted and the chip at the cut.
cut_boot() {
  boot "$1" --cut "$3" "$4"
  local at
  at=$(chip_field "$dir/$1/chip" cut_at)
  if [[ -z $at || $at == - ]]; then
    say "cut $1 ($2): the boot never reached $3 $4"
    problems+=("cut $1")
    return
  fi
  timing "cut $1"
  say "cut $1: $2 ($3 $4): U-Boot $(uboot_boots "$dir/$1"), slot booted $(booted "$dir/$1"), environment $(env_state), slot b new: $(slot_b_is "$dir/fit-b")"
}

chain() {
  fresh
  cut_boot cut1 "install: the slot's first erase" erase 1
  cut_boot cut2 "install: the slot's last byte" program "$slot_bytes"
  check "cut 2: slot a booted" "$(booted "$dir/cut2")" a
  cut_boot cut3 "install: the environment copy's first erase" erase 1
  check "cut 3: slot a booted, slot b whole" "$(booted "$dir/cut3") $(slot_b_is "$dir/fit-b")" "a yes"
  cut_boot cut4 "install: the environment copy's middle byte" program $((env_bytes / 2))
  check "cut 4: slot a booted" "$(booted "$dir/cut4")" a
  cut_boot cut5 "install: the environment copy's last byte" program $((env_bytes / 2))
  check "cut 5: slot a booted, switched" "$(booted "$dir/cut5") $(env_state)" "a b 1 0"
  cut_boot cut6 "U-Boot's bootcount save" erase 1
  cut_boot cut7 "confirm: the environment copy's first erase" erase 2
  check "cut 7: slot b booted" "$(booted "$dir/cut7")" b
  boot cut8 --no-bytes
  timing "the cut chain's last boot"
  check "after the cuts: U-Boot" "$(uboot_boots "$dir/cut8")" b2
  check "after the cuts: image, fwslot" "$(cat "$dir/cut8/out/image") $(booted "$dir/cut8")" "b b"
  check "after the cuts: report" "$(report_line "$dir/cut8" '^slot ') exit $(cat "$dir/cut8/out/exit")" \
    "slot b running holds this update slot b confirmed: environment copy 1 written exit 0"
  check "after the cuts: environment, slot b" "$(env_state) $(slot_b_is "$dir/fit-b")" "b 0 0 yes"
}

# --- The sweep -------------------------------------------------------------------------
# sweep_point STAGE KIND K: from the chip before the install (STAGE
# install) or before the confirmation's boot (STAGE confirm), one boot
# cut at the point, then boots without a cut until the updater reports
# the new slot confirmed (at most 4). Prints one line of the table.
# operation STAGE KIND K: what the chip did at the K-th erase or byte
# (the install writes slot b's blocks that differ, then environment copy
# 2; the confirmation's boot: U-Boot saves bootcount into copy 1, 64 KiB
# and the flag byte of copy 2, then the updater writes copy 2's first
# block).
operation() {
  local k=$3
  case $1-$2 in
    install-erase)
      if (( k <= slot_blocks )); then echo "slot b: erase $k of $slot_blocks"
      else echo "environment copy 2: erase $((k - slot_blocks)) of 16"; fi ;;
    install-program)
      if (( k <= slot_bytes )); then echo "slot b: byte $k of $slot_bytes"
      else echo "environment copy 2: byte $((k - slot_bytes)) of $env_bytes"; fi ;;
    confirm-erase)
      if (( k == 1 )); then echo "U-Boot's bootcount save: erase of copy 1"
      else echo "confirmation: erase of copy 2"; fi ;;
    confirm-program)
      if (( k <= env_bytes )); then echo "U-Boot's bootcount save: byte $k of copy 1"
      elif (( k == env_bytes + 1 )); then echo "U-Boot's bootcount save: copy 2's flag byte"
      else echo "confirmation: byte $((k - env_bytes - 1)) of copy 2"; fi ;;
  esac
}

sweep_point() {
  local stage=$1 kind=$2 k=$3 n first end
  if [[ $stage == install ]]; then fresh; else cp "$dir/chip.confirm" "$chip"; fi
  boot sweep-cut --cut "$kind" "$k" > /dev/null 2>&1 || true
  local op
  op=$(operation "$stage" "$kind" "$k")
  [[ $(chip_field "$dir/sweep-cut/chip" cut_at) == "$k" ]] || op="$op: not reached"
  first=
  end="not confirmed after 4 boots"
  for n in 1 2 3 4; do
    boot sweep-rerun --no-bytes > /dev/null 2>&1 || { end="boot $n failed"; break; }
    [[ -n $first ]] || first="$(uboot_boots "$dir/sweep-rerun")/$(booted "$dir/sweep-rerun")"
    if grep -q '^slot b confirmed' "$dir/sweep-rerun/out/report" 2> /dev/null &&
       [[ $(env_state) == "b 0 0" && $(slot_b_is "$dir/fit-b") == yes ]]; then
      end="confirmed after $n boots"
      break
    fi
  done
  printf '| %s %s %s | %s | %s | %s |\n' "$stage" "$kind" "$k" "$op" "$first" "$end" |
    tee -a "$dir/sweep.md"
  [[ $end == confirmed* ]] || problems+=("$stage $kind $k")
}

gcd() { if (( $2 == 0 )); then echo "$1"; else gcd "$2" $(($1 % $2)); fi; }

sweep() {
  fresh
  boot sweep-install > /dev/null
  cp "$chip" "$dir/chip.confirm"
  boot sweep-confirm > /dev/null
  local e p i n step points=()
  e=$(chip_field "$dir/sweep-install/chip" erases)
  p=$(chip_field "$dir/sweep-install/chip" programmed)
  (( p == slot_bytes + env_bytes )) || say "the install programmed $p bytes, not $((slot_bytes + env_bytes))"
  for ((i = 1; i <= e; i++)); do points+=("install erase $i"); done
  for ((i = 1; i <= sweep_points; i++)); do
    points+=("install program $(((slot_bytes * i + sweep_points - 1) / sweep_points))")
    points+=("install program $((slot_bytes + (env_bytes * i + sweep_points - 1) / sweep_points))")
  done
  # The confirmation's boot: U-Boot's save (1 erase, a copy and its flag
  # byte) and the updater's environment write.
  e=$(chip_field "$dir/sweep-confirm/chip" erases)
  p=$(chip_field "$dir/sweep-confirm/chip" programmed)
  for ((i = 1; i <= e; i++)); do points+=("confirm erase $i"); done
  for ((i = 1; i <= 2 * sweep_points; i++)); do
    points+=("confirm program $(((p * i + 2 * sweep_points - 1) / (2 * sweep_points)))")
  done
  # Visited in a stride prime to their number, so that a sweep stopped
  # early has still cut all over the cycle; then the bytes at the
  # boundaries that the spread may miss: the slot's first byte, the
  # environment copy's first, U-Boot's flag byte on the copy it leaves
  # (its save writes the new copy, then marks the old one obsolete) and
  # the confirmation's first byte.
  n=${#points[@]}
  step=7
  while (( $(gcd "$n" "$step") != 1 )); do step=$((step + 1)); done
  local order=()
  for ((i = 0; i < n; i++)); do order+=("${points[$(((i * step) % n))]}"); done
  order+=("install program 1" "install program $((slot_bytes + 1))"
          "confirm program $((env_bytes + 1))" "confirm program $((env_bytes + 2))")
  echo "| point | chip operation at the cut | U-Boot's boots/slot booted after | end state |" > "$dir/sweep.md"
  echo "|---|---|---|---|" >> "$dir/sweep.md"
  say "sweep: ${#order[@]} points, from point $sweep_from"
  for ((i = sweep_from; i < ${#order[@]}; i++)); do
    # shellcheck disable=SC2086 # the point's three words
    sweep_point ${order[$i]}
  done
}

case $mode in
  demo) cycle ;;
  test) cycle; trial; boot_confirm; pending; fallback ;;
  cuts) chain ;;
  sweep) sweep ;;
esac
board_total
if (( ${#problems[@]} )); then
  say "FAILED: ${problems[*]} (files in ${dir#"$root"/})"
  exit 1
fi
say "PASS"
