#!/bin/bash
# Mender drives the A/B update on the SPI NOR board booted from its flash
# (U-Boot, board/ab.manifest's layout), as a fleet runs it in standalone
# mode: "mender install ARTIFACT", a reboot, "mender commit".
#
#   board/spinor-mender-ab.sh
#
# Debian 12's mender-client (3.4) in standalone mode: "mender install"
# runs the module's Download and ArtifactInstall, asks it
# NeedsArtifactReboot and SupportsRollback, keeps the deployment in its
# store with the payload, prints "Use 'commit' to update, or 'rollback'
# to roll back the update." and that a payload asked for a reboot, and
# exits 0; it reboots nothing. "mender commit" (after the reboot the
# operator or the fleet's script makes) runs ArtifactCommit only, no
# ArtifactVerifyReboot: the module checks there that the new slot runs.
# A failed commit runs ArtifactRollback and ArtifactFailure, keeps the
# old artifact name and exits 1. With no deployment in the store,
# "mender commit" and "mender rollback" say "There is nothing to commit"
# and exit 2. "mender rollback" runs ArtifactRollback only (no reboot).
#
# The device's side is board/engine-ab-device.sh, delivered in the data
# partition with Mender, libubootenv and the artifact; it keeps /var/lib
# across boots (the host writes the copy the last finished boot made
# into the data partition; a boot cut by power keeps the one before,
# which holds what a device holds then: Mender records the deployment
# only once ArtifactInstall has returned, and clears it only after
# ArtifactCommit). Two chains of boots, each from a fresh chip (U-Boot,
# slot a, slot a's image in both slots):
#
# A good release (3 boots):
#   good 1: slot a, "mender install good.mender": slot b written, the
#           boot switched (fwslot=b upgrade_available=1 bootcount=0); the
#           chip's counts are the slot's blocks that differ and one
#           environment copy;
#   good 2: slot b (bootcount 1), "mender commit", the power cut at the
#           confirmation's environment write (the boot's 2nd erase:
#           U-Boot's bootcount save is the 1st): nothing is committed;
#   good 3: slot b (bootcount 2), "mender commit": slot b confirmed (b 0
#           0), Mender records the new artifact name.
# A broken new slot (3 boots), the kernel's hash broken in its FIT:
#   broken 1: slot a, "mender install broken.mender", the power cut at
#           the environment copy's first erase (slot b written whole,
#           the boot not switched);
#   broken 2: slot a; "mender commit": nothing to commit (exit 2);
#           "mender install broken.mender" again: no slot block erased,
#           the boot switched;
#   broken 3: U-Boot refuses slot b three times and falls back to slot a;
#           "mender commit" fails (the module: slot a running, not slot
#           b), the rollback has nothing to set back, the deployment ends
#           failed and the artifact name stays "factory"; "mender
#           rollback" then has nothing to roll back.
#
# Work files: build/board/spinor/mender-ab/. Exit status 0 when all holds.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/board/common.sh"
board_prefix=mender-ab
device_type=aspeed-ast2600-evb

board_spinor_start || exit $?
"$board/uboot-build.sh"
timing "U-Boot ready"

dir=$work/spinor/mender-ab
rm -rf "$dir"
mkdir -p "$dir"
chip=$dir/chip.bin
slot_b=$((0x1100000))
data=$((0x2100000))
state_at=$((data + (20 << 20)))
state_limit=$(((31 - 20) << 20))
block=4096
problems=()

# --- The slots' images, the updaters, the artifacts ----------------------------------
for image in a b; do
  mkdir -p "$dir/in-$image"
  echo "$image" > "$dir/in-$image/image"
  cat > "$dir/in-$image/job" <<'JOB'
cat /in/image > "$1/image"
cat /proc/cmdline > "$1/cmdline"
mkdir -p /tmp/update
echo "board: uptime $(cut -d ' ' -f 1 /proc/uptime) s: the job starts"
# The delivery: a 64 KiB block whose first line is the tar's size, then
# the tar, read in 64 KiB blocks.
size=$(dd if=/dev/mtd5 bs=65536 count=1 2> /dev/null | head -n 1 | tr -d '\377')
case $size in '' | *[!0-9]*) size=0 ;; esac
if [ "$size" -gt 0 ] &&
   dd if=/dev/mtd5 bs=65536 skip=1 count=$(((size + 65535) / 65536)) 2> /dev/null |
     tar -xf - -C /tmp/update 2> /dev/null && [ -f /tmp/update/device.sh ]; then
  echo "board: uptime $(cut -d ' ' -f 1 /proc/uptime) s: the delivery read ($size bytes)"
  sh /tmp/update/device.sh "$1"
else
  echo "board: no delivery in the data partition"
fi
JOB
  "$board/spinor-flash-chip.sh" slot "$dir/in-$image" "$dir/fit-$image"
done
fit_size=$(stat -c %s "$dir/fit-b")
# The broken image: one byte of the kernel changed after packing, so that
# U-Boot refuses the kernel's hash.
cp "$dir/fit-b" "$dir/fit-broken"
flip_byte "$dir/fit-broken" 65536
timing "slot images: $fit_size bytes"

openssl ecparam -genkey -name prime256v1 -noout -out "$dir/signer.pem" 2> /dev/null
openssl ec -in "$dir/signer.pem" -pubout -out "$dir/signer.pub.pem" 2> /dev/null
FWUPDATE_HOST_TOOLS=$(dirname "$BOARD_FWPACK")
export FWUPDATE_HOST_TOOLS
# artifact NAME FIT: the updater of board/ab.manifest with FIT as
# slot.itb, wrapped as the signed artifact NAME-release.
artifact() {
  local out=$dir/update-$1
  mkdir -p "$out"
  cp "$root/board/ab.manifest" "$out/ab.manifest"
  cp "$2" "$out/slot.itb"
  "$root/tools/build-update.sh" --erase-size 0x1000 --proc-mtd "$root/board/ab-proc-mtd.txt" \
    "$out/ab.manifest" "$root/build/board-update-mender-ab-$1" > "$out/build.log" 2>&1 ||
    { cat "$out/build.log"; exit 1; }
  "$root/tools/wrap-update.sh" mender --key "$dir/signer.pem" --device-type "$device_type" \
    --name "$1-release" "$(tail -n 1 "$out/build.log")" "$dir/$1.mender"
}
artifact good "$dir/fit-b"
artifact broken "$dir/fit-broken"
timing "artifacts: $(stat -c %s "$dir/good.mender") bytes"

# Mender's files for the delivery, gzip'd (the data partition holds the
# delivery below 20 MiB, the device's /var/lib above).
source "$root/board/engine-guest.sh"
engine_guest mender-client usr/bin/mender "$work/mender-armhf" "$dir/mender-files/mender"
m=$dir/mender-files/mender
cp "$root/tools/update-module.sh" "$m/fwupdate"
cp "$dir/signer.pub.pem" "$m/artifact-verify-key.pem"
printf '{\n  "ArtifactVerifyKey": "/etc/mender/artifact-verify-key.pem"\n}\n' > "$m/mender.conf"
echo "device_type=$device_type" > "$m/device_type"
echo "artifact_name=factory" > "$m/artifact_info"
tar -czf "$dir/mender.tar.gz" -C "$dir/mender-files" mender

# --- Helpers -------------------------------------------------------------------------
# deliver ARTIFACT STEP...: the delivery in the data partition (a 64 KiB
# block whose first line is the tar's size, then the tar): Mender,
# libubootenv, the device's script, ARTIFACT (there on every boot: the
# device restores the payload Mender keeps from it) and the steps (each
# "NAME COMMAND [ARTIFACT]", separated by commas) of the boots to come.
deliver() {
  local d=$dir/delivery
  rm -rf "$d"
  mkdir -p "$d"
  cp "$dir/mender.tar.gz" "$d/"
  cp -r "$work/libubootenv-armhf" "$d/uenv"
  cp "$board/engine-ab-device.sh" "$d/device.sh"
  cp "$dir/$1.mender" "$d/"
  shift
  printf '%s\n' "$@" > "$d/steps"
  tar -cf "$dir/delivery.tar" --format=ustar --owner=0 --group=0 -C "$d" .
  local size
  size=$(stat -c %s "$dir/delivery.tar")
  (( size + 65536 <= 20 << 20 )) || { echo "board: the delivery is $size bytes, more than its room" >&2; exit 1; }
  { printf '%s\n' "$size"; head -c $((65536 - ${#size} - 1)) /dev/zero | tr '\0' '\377'
    cat "$dir/delivery.tar"; } |
    dd of="$chip" bs=64K seek="$data" oflag=seek_bytes conv=notrunc status=none
}
# keep_state RUN_DIR: the device's /var/lib after the boot, kept in the
# data partition for the next one.
keep_state() {
  local f=$1/out/state.tar size
  [[ -f $f ]] || { say "$1: no /var/lib came back"; problems+=("state of $1"); return; }
  size=$(stat -c %s "$f")
  (( size + 65536 <= state_limit )) ||
    { say "the device's /var/lib is $size bytes, more than its room"; problems+=(state); return; }
  { printf '%s\n' "$size"; head -c $((65536 - ${#size} - 1)) /dev/zero | tr '\0' '\377'; cat "$f"; } |
    dd of="$chip" bs=64K seek="$state_at" oflag=seek_bytes conv=notrunc status=none
}
fresh() {
  "$board/spinor-flash-chip.sh" chip "$chip" "$dir/fit-a" "$dir/fit-a"
}
"$board/spinor-flash-chip.sh" env-config "$chip" > "$dir/fw_env.config"
env_of() { fw_printenv -c "$dir/fw_env.config" -n "$1" 2> /dev/null || echo none; }
env_state() { echo "$(env_of fwslot) $(env_of upgrade_available) $(env_of bootcount)"; }
booted() {
  local s
  s=$(tr -d '\r' < "$1/console.log" | sed -n 's/^board: cmdline .*fwslot=\([ab]\).*/\1/p' | tail -n 1)
  echo "${s:--}"
}
uboot_boots() {
  tr -d '\r' < "$1/console.log" |
    sed -n 's/^board: booting slot \([ab]\) at .*, bootcount \([0-9]*\).*/\1\2/p' | tr '\n' ' ' |
    sed 's/ $//'
}
slot_b_is() { cmp -s -n "$fit_size" -i "0:$slot_b" "$1" "$chip" && echo yes || echo no; }
counts() {
  echo "$(chip_field "$1/chip" erases) erases, $(chip_field "$1/chip" programmed) bytes programmed"
}
# exit_of RUN_DIR NAME: the exit status of the boot's step NAME.
exit_of() { cat "$1/out/$2.exit" 2> /dev/null || echo none; }
# logged RUN_DIR NAME TEXT: whether the step's log holds TEXT (Mender
# may escape the quotes of a line it carries).
logged() { tr -d '\134' < "$1/out/$2.log" 2> /dev/null | grep -qF -- "$3" && echo yes || echo no; }
artifact_of() { tail -n 1 "$1/out/artifact" 2> /dev/null || echo none; }
# show RUN_DIR NAME: the step's log, Mender's and the module's lines.
show() { sed 's/^/    | /' "$1/out/$2.log" 2> /dev/null | tail -n "${3:-14}" || true; }
# boot NAME [ARGS...]: one boot from the flash in $dir/NAME, its /var/lib
# kept when it finished.
boot() {
  local name=$1 start=$SECONDS
  shift
  mkdir -p "$dir/$name"
  "$board/spinor-boot.sh" "$dir/$name" "$chip" --flash "$@"
  if [[ -d $dir/$name/out ]]; then
    keep_state "$dir/$name"
  fi
  say "$name: $((SECONDS - start)) s; U-Boot $(uboot_boots "$dir/$name"), slot booted $(booted "$dir/$name"); chip: $(counts "$dir/$name"); environment $(env_state)"
}
# The slot's blocks that differ from slot a's image, in the 7 MiB write.
slot_blocks() {
  local range=$((7 << 20))
  { cmp -l <({ cat "$dir/fit-a"; head -c $((range - $(stat -c %s "$dir/fit-a"))) /dev/zero |
                 tr '\0' '\377'; }) \
           <({ cat "$1"; head -c $((range - $(stat -c %s "$1"))) /dev/zero | tr '\0' '\377'; }) ||
      true; } | awk -v b=$block '{ k = int(($1 - 1) / b); if (!(k in s)) { s[k]; n++ } } END { print n + 0 }'
}
good_blocks=$(slot_blocks "$dir/fit-b")
broken_blocks=$(slot_blocks "$dir/fit-broken")
say "the slot's write: $good_blocks blocks (good), $broken_blocks (broken); an environment copy: 16 blocks"
timing "ready to boot"
# The boots read only this run's folder and what is built: another board
# run may prepare and build meanwhile.
board_unlock

# --- A good release -------------------------------------------------------------------
fresh
deliver good "install install good.mender"
boot good1
check "good 1: install" "$(exit_of "$dir/good1" install) $(logged "$dir/good1" install "boot switched to slot b: environment copy 2 written") $(logged "$dir/good1" install "Use 'commit' to update, or 'rollback' to roll back the update.") $(logged "$dir/good1" install "At least one payload requested a reboot of the device it updated.")" \
  "0 yes yes yes"
show "$dir/good1" install 6
check "good 1: slot booted, environment, slot b new" "$(booted "$dir/good1") $(env_state) $(slot_b_is "$dir/fit-b")" "a b 1 0 yes"
check "good 1: erases" "$(chip_field "$dir/good1/chip" erases)" $((good_blocks + 16))
check "good 1: the module's record, Mender's artifact" "$(cat "$dir/good1/out/fwupdate/slots" 2> /dev/null) $(artifact_of "$dir/good1")" "a b factory"

deliver good "commit commit"
boot good2 --cut erase 2
check "good 2: the cut" "$(chip_field "$dir/good2/chip" cut_at) $(uboot_boots "$dir/good2") $(booted "$dir/good2")" "2 b1 b"
check "good 2: environment after the cut" "$(env_state)" "b 1 1"

boot good3
check "good 3: slot booted" "$(uboot_boots "$dir/good3") $(booted "$dir/good3")" "b2 b"
check "good 3: commit" "$(exit_of "$dir/good3" commit) $(logged "$dir/good3" commit "slot b confirmed: environment copy") $(logged "$dir/good3" commit "fwupdate-module: slot b confirmed")" \
  "0 yes yes"
show "$dir/good3" commit 8
check "good 3: environment, slot b" "$(env_state) $(slot_b_is "$dir/fit-b")" "b 0 0 yes"
check "good 3: chip (U-Boot's save, the confirmation)" "$(chip_field "$dir/good3/chip" erases)" 2
check "good 3: Mender's artifact, the module's outcome" \
  "$(artifact_of "$dir/good3") $(cat "$dir/good3/out/fwupdate/outcome" 2> /dev/null)" \
  "good-release slot b confirmed"
timing "a good release"

# --- A broken new slot, the install cut --------------------------------------------------
fresh
deliver broken "install install broken.mender"
boot broken1 --cut erase $((broken_blocks + 1))
check "broken 1: the cut" "$(chip_field "$dir/broken1/chip" cut_at) $(booted "$dir/broken1")" \
  "$((broken_blocks + 1)) a"
check "broken 1: environment, slot b whole" "$(env_state) $(slot_b_is "$dir/fit-broken")" "a 0 0 yes"

deliver broken "commit commit" "install install broken.mender"
boot broken2 --no-bytes
check "broken 2: slot booted" "$(uboot_boots "$dir/broken2") $(booted "$dir/broken2")" "a1 a"
check "broken 2: commit" "$(exit_of "$dir/broken2" commit) $(logged "$dir/broken2" commit "There is nothing to commit")" \
  "2 yes"
check "broken 2: install again" "$(exit_of "$dir/broken2" install) $(logged "$dir/broken2" install "boot switched to slot b: environment copy 2 written")" \
  "0 yes"
check "broken 2: erases (the environment copy only)" "$(chip_field "$dir/broken2/chip" erases)" 16
check "broken 2: environment" "$(env_state)" "b 1 0"

deliver broken "commit commit" "rollback rollback"
boot broken3 --no-bytes
check "broken 3: U-Boot" "$(uboot_boots "$dir/broken3") $(booted "$dir/broken3")" "b1 b2 b3 a0 a"
check "broken 3: U-Boot's evidence" \
  "$(tr -d '\r' < "$dir/broken3/console.log" | grep -c "Bad hash value for 'hash' hash node in 'kernel' image node") $(tr -d '\r' < "$dir/broken3/console.log" | grep -c 'Bootlimit (3) exceeded')" \
  "3 1"
check "broken 3: commit" "$(exit_of "$dir/broken3" commit) $(logged "$dir/broken3" commit "fwupdate-module: slot a running, not slot b that the install wrote: U-Boot did not boot it or fell back") $(logged "$dir/broken3" commit "fwupdate-module: slot a running and the environment names it: nothing to set back") $(logged "$dir/broken3" commit "fwupdate-module: the deployment failed: slot a running") $(logged "$dir/broken3" commit "fwslot=a")" \
  "1 yes yes yes yes"
check "broken 3: the updater did not run" "$(logged "$dir/broken3" commit "boot switched") $(logged "$dir/broken3" commit "fwupdate-module: exit status")" "no no"
show "$dir/broken3" commit 12
check "broken 3: rollback" "$(exit_of "$dir/broken3" rollback) $(logged "$dir/broken3" rollback "There is nothing to commit")" "2 yes"
check "broken 3: environment, Mender's artifact" "$(env_state) $(artifact_of "$dir/broken3")" "a 0 0 factory"
timing "a broken new slot"

board_total
if (( ${#problems[@]} )); then
  say "FAILED: ${problems[*]} (files in build/board/spinor/mender-ab/)"
  exit 1
fi
say "PASS"
