#!/bin/bash
# The example update delivered by Mender on the SPI NOR board: Debian's
# armhf mender-client in the guest, artifacts made by
# tools/wrap-update.sh, the project's Update Module, and the chip's own
# count of every case.
#
#   board/spinor-engine.sh
#
# Four boots of the board, the chip's file carried from one to the next
# where the cases need it:
#   1. fresh chip (the old contents): the signed artifact installed; the
#      chip must equal the example update's run worked out from its table
#      and layout, and hold the manifest's files (as a direct run does);
#   2. that chip: the same artifact installed again (no erase, nothing
#      programmed), then three artifacts Mender must refuse: unsigned,
#      signed with another key, and tampered (a byte of its payload
#      changed after signing). These three carry another updater (the
#      mixed table, plain), which would erase and program if it ran: the
#      whole boot must count zero erases and zero programmed bytes, and
#      leave the chip as boot 1 left it; last, a signed artifact whose
#      updater's payload was changed before signing: Mender installs it,
#      the updater refuses it by its seal (255, before any device is
#      opened) and the install fails with the updater's line in the log;
#      then a copy of the example update with one more line in the boot
#      loader's environment, bound to another layout (its data
#      partition twice as large): the updater refuses it before any
#      device is opened (255) and the install fails with its
#      "Image table refused: ..." line in Mender's log and the module's
#      report;
#   3. fresh chip: the signed artifact installed, the power cut at the
#      chip's 1800th erase;
#   4. that chip: the same artifact installed again; the chip must equal
#      boot 1's.
# Exit status 0 when every case holds. Work files: build/board/engine/
# (bootN/: console.log, chip, out/ with each case's log, exit status,
# module report and status; keys/; artifacts/). BOARD_TOOLS and
# BOARD_FWPACK as for board/spinor-run.sh.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/board/common.sh"
engine=$work/engine
chip_size=0x4000000
device_type=aspeed-ast2600-evb
cut_erase=1800

board_spinor_start || exit $?

# The example scenario's layout, and the updaters of the example update
# (sealed) and of the mixed table (plain).
read -r _ _ _ layout _ < <(grep '^spinor example ' "$board/scenarios.conf")
board_updaters "$engine.updaters.log" example mixed || exit 1
# An update bound to another layout: a copy of the example update whose
# kernel image holds one more line (so that, run, it would erase and
# program the chip boot 1 left), built with
# tools/build-update.sh against a copy of the board's listing whose data
# partition (the last one the update touches) is twice as large.
other=$work/engine-other-layout
mkdir -p "$other/update"
cp "$root/examples/update.manifest" "$other/update/update.manifest.new"
replace_if_changed "$other/update/update.manifest.new" "$other/update/update.manifest"
mkdir -p "$other/update/images"
for f in "$root"/examples/images/*; do
  cp "$f" "$other/update/images/new"
  if [[ $f == */kernel.txt ]]; then
    echo "bound=another-layout" >> "$other/update/images/new"
  fi
  replace_if_changed "$other/update/images/new" "$other/update/images/${f##*/}"
done
# Another layout: the data partition under another name (a resize would
# leave the example's erase over rootfs and data covering data in part,
# which fwpack refuses).
sed 's/^\(mtd4: 00100000 00001000 \)"data"$/\1"userdata"/' "$root/examples/proc-mtd.txt" > "$other/proc-mtd.txt"
cmp -s "$root/examples/proc-mtd.txt" "$other/proc-mtd.txt" &&
  { echo "board: the data partition of examples/proc-mtd.txt was not renamed" >&2; exit 1; }
FWUPDATE_HOST_TOOLS=$(dirname "$fwpack") "$root/tools/build-update.sh" \
  --proc-mtd "$other/proc-mtd.txt" "$other/update/update.manifest" \
  "$other" > "$other.log" 2>&1 || { cat "$other.log"; exit 1; }
updater_of[other-layout]=$(tail -n 1 "$other.log")
timing "updaters built"

# --- Keys and artifacts -------------------------------------------------------
rm -rf "$engine"
mkdir -p "$engine/keys" "$engine/artifacts"
keys=$engine/keys
art=$engine/artifacts
for k in signer other; do
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out "$keys/$k.pem" 2> /dev/null
done
openssl pkey -in "$keys/signer.pem" -pubout -out "$keys/signer.pub.pem"
wrap=$root/tools/wrap-update.sh
# It reads each updater's binding with the fwpreview beside fwpack.
FWUPDATE_HOST_TOOLS=$(dirname "$fwpack")
export FWUPDATE_HOST_TOOLS
"$wrap" mender --key "$keys/signer.pem" --device-type "$device_type" \
  --manifest "$root/examples/update.manifest" --proc-mtd "$root/examples/proc-mtd.txt" \
  "${updater_of[example]}" "$art/good.mender"
"$wrap" mender --unsigned --device-type "$device_type" "${updater_of[mixed]}" \
  "$art/unsigned.mender"
"$wrap" mender --key "$keys/other.pem" --device-type "$device_type" "${updater_of[mixed]}" \
  "$art/wrong-key.mender"
"$wrap" mender --key "$keys/signer.pem" --device-type "$device_type" "${updater_of[mixed]}" \
  "$art/signed-mixed.mender"
# Tampered: one byte of the payload changed after signing, the archive
# otherwise as mender-artifact wrote it.
t=$engine/tamper
mkdir -p "$t/outer" "$t/data"
tar -C "$t/outer" -xmf "$art/signed-mixed.mender"
tar -C "$t/data" -xmzf "$t/outer/data/0000.tar.gz"
flip_byte "$t/data/fwupdate" 4096
tar -C "$t/data" -cf - fwupdate | gzip -n > "$t/outer/data/0000.tar.gz"
mapfile -t members < <(tar -tf "$art/signed-mixed.mender")
tar -C "$t/outer" -cf "$art/tampered.mender" "${members[@]}"
tar -xOf "$art/tampered.mender" data/0000.tar.gz | tar -xzOf - fwupdate |
  cmp -s - "${updater_of[mixed]}" &&
  { echo "board: the tampered artifact carries the updater unchanged" >&2; exit 1; }
rm -rf "$t" "$art/signed-mixed.mender"
# Bound to another layout: signed, for this device type; the updater
# refuses it before it opens a device.
"$wrap" mender --key "$keys/signer.pem" --device-type "$device_type" \
  --manifest "$other/update/update.manifest" --proc-mtd "$other/proc-mtd.txt" \
  "${updater_of[other-layout]}" "$art/other-layout.mender"
# Damaged: the example updater with the first byte of its payload
# changed, then signed. Mender installs it; the updater refuses it by its
# seal before it opens a device, and the install fails with its status.
cp "${updater_of[example]}" "$engine/damaged-fwupdate"
section=$(arm-linux-gnueabi-objdump -h "$engine/damaged-fwupdate" |
  awk '$2 == ".image.table" { print $6 }')
flip_byte "$engine/damaged-fwupdate" $((0x$section + 512))
"$wrap" mender --key "$keys/signer.pem" --device-type "$device_type" \
  "$engine/damaged-fwupdate" "$art/damaged.mender"
timing "artifacts made"

# --- The guest's files ------------------------------------------------------------
source "$root/board/engine-guest.sh"
guest=$engine/guest
engine_guest mender-client usr/bin/mender "$work/mender-armhf" "$guest/mender"
cp "$root/tools/update-module.sh" "$guest/mender/fwupdate"
cp "$keys/signer.pub.pem" "$guest/mender/artifact-verify-key.pem"
printf '{\n  "ArtifactVerifyKey": "/etc/mender/artifact-verify-key.pem"\n}\n' \
  > "$guest/mender/mender.conf"
echo "device_type=$device_type" > "$guest/mender/device_type"
echo "artifact_name=factory" > "$guest/mender/artifact_info"
guest_bytes=$(du -sb "$guest/mender" | cut -f1)
guest_gz=$(cd "$guest" && find mender | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0 |
  gzip -1 | wc -c)
say "the guest's Mender files: $guest_bytes bytes ($guest_gz bytes in the gzip'd initramfs)"

"$board_check" pattern "$chip_size" "$engine/pattern.bin"
# The boots read only this run's folder and what is built: another board
# run may prepare and build meanwhile.
board_unlock

pass=1
bad() {
  echo "  FAIL: $*"
  pass=0
}

# boot N CHIP CASE... [-- --cut erase K]: one boot installing the cases'
# artifacts (CASE is NAME:ARTIFACT) in order on CHIP.
boot() {
  local n=$1 chip=$2 dir=$engine/boot$1 c
  shift 2
  rm -rf "$dir"
  mkdir -p "$dir/in/packages"
  echo mender > "$dir/in/engine"
  cp -r "$guest/mender" "$dir/in/mender"
  echo "$layout" > "$dir/in/layout"
  install -m 755 "$board/engine-job.sh" "$dir/in/job"
  : > "$dir/in/cases"
  while (($#)) && [[ $1 != -- ]]; do
    c=$1
    shift
    echo "${c%%:*} ${c#*:}" >> "$dir/in/cases"
    cp -n "$art/${c#*:}" "$dir/in/packages/"
  done
  (($#)) && shift
  local start=$SECONDS
  "$board/spinor-boot.sh" "$dir" "$chip" "$@" || return 1
  boot_seconds[$n]=$((SECONDS - start))
  erases=$(chip_field "$dir/chip" erases)
  programmed=$(chip_field "$dir/chip" programmed)
  violations=$(chip_field "$dir/chip" zero_to_one)
  echo "  boot $n: ${boot_seconds[$n]} s; chip: $erases sector erases, $programmed bytes" \
       "programmed, $violations programming zero to one"
  [[ $violations == 0 ]] || bad "the chip saw a write over unerased bits"
}
declare -A boot_seconds=()

# case_is BOOT NAME EXIT: the case's exit status, its log shown.
case_is() {
  local out=$engine/boot$1/out want=$3 got
  got=$(cat "$out/$2.exit" 2> /dev/null || echo none)
  echo "  $2: mender install exit $got in $(cat "$out/$2.seconds" 2> /dev/null) s;" \
       "module status $(cat "$out/$2.status" 2> /dev/null || echo "(did not run)")"
  sed 's/^/    | /' "$out/$2.log" 2> /dev/null | tail -n 12
  [[ $got == "$want" ]] || bad "$2: exit status $got, expected $want"
}

# --- 1. installed on a fresh chip --------------------------------------------------------
say "boot 1: the signed artifact on a fresh chip"
cp "$engine/pattern.bin" "$engine/chip1.bin"
boot 1 "$engine/chip1.bin" good:good.mender || exit 1
case_is 1 good 0
out=$engine/boot1/out
cp "$out/good.report" "$out/report" 2> /dev/null || true
cp "$out/good.status" "$out/exit" 2> /dev/null || true
"$board_check" verify-chip "${table_of[example]}" 4 "$layout" 0 "$out" "$engine/chip1.bin" ||
  bad "the chip is not the example update's run"
(cd "$root" && "$board_check" placed-chip examples/update.manifest "$layout" \
   "$engine/chip1.bin") || bad "the manifest's files are not on the chip"
((erases > 0)) || bad "the install erased nothing"
timing "boot 1"

# --- 2. again, then three refusals -------------------------------------------------------
say "boot 2: installed again; unsigned, wrong key, tampered; a damaged updater; another layout"
cp "$engine/chip1.bin" "$engine/chip2.bin"
boot 2 "$engine/chip2.bin" again:good.mender unsigned:unsigned.mender \
  wrong-key:wrong-key.mender tampered:tampered.mender damaged:damaged.mender \
  other-layout:other-layout.mender || exit 1
case_is 2 again 0
grep -q "blocks changed:0 " "$engine/boot2/out/again.report" ||
  bad "installed again, the updater changed blocks"
for c in unsigned wrong-key tampered; do
  case_is 2 "$c" 1
  [[ ! -e $engine/boot2/out/$c.status ]] || bad "$c: the module ran"
done
case_is 2 damaged 1
[[ $(cat "$engine/boot2/out/damaged.status" 2> /dev/null) == 255 ]] ||
  bad "damaged: the module did not keep the updater's status 255"
grep -q "seal's digest does not match" "$engine/boot2/out/damaged.log" ||
  bad "damaged: the updater's refusal is not in Mender's log"
grep -q "fwupdate-module: exit status 255" "$engine/boot2/out/damaged.log" ||
  bad "damaged: the status line is not in Mender's log"
case_is 2 other-layout 1
[[ $(cat "$engine/boot2/out/other-layout.status" 2> /dev/null) == 255 ]] ||
  bad "other layout: the module did not keep the updater's status 255"
refusal=$(grep -m 1 '^Image table refused: ' "$engine/boot2/out/other-layout.report" 2> /dev/null) ||
  bad "other layout: no refusal line in the module's report"
echo "    the module's report: ${refusal:-(none)}"
[[ $refusal == 'Image table refused: mtd4 name "userdata" recorded, "data" on this device.' ]] ||
  bad "other layout: the refusal does not name the data partition's names"
# Mender's log may escape the quotes of a line it carries.
if [[ -z $refusal ]] ||
   ! tr -d '\134' < "$engine/boot2/out/other-layout.log" | grep -qF "$refusal"; then
  bad "other layout: the updater's refusal is not in Mender's log"
fi
grep -q "fwupdate-module: exit status 255" "$engine/boot2/out/other-layout.log" ||
  bad "other layout: the status line is not in Mender's log"
# Every install of this boot is refused or finds its blocks done, so the
# boot's counts are each install's: no erase, no byte programmed.
[[ $erases == 0 && $programmed == 0 ]] || bad "boot 2 erased or programmed the chip"
cmp -s "$engine/chip1.bin" "$engine/chip2.bin" || bad "boot 2 changed the chip"
timing "boot 2"

# --- 3. a power cut during the install, 4. installed again ----------------------------
say "boot 3: the signed artifact on a fresh chip, the power cut at erase $cut_erase"
cp "$engine/pattern.bin" "$engine/chip3.bin"
boot 3 "$engine/chip3.bin" good:good.mender -- --no-bytes --cut erase "$cut_erase" || exit 1
[[ $(chip_field "$engine/boot3/chip" cut_at) != - ]] ||
  bad "the install ended before the cut: $(cat "$engine/boot3/chip")"
cmp -s "$engine/chip3.bin" "$engine/chip1.bin" && bad "the cut left a finished chip"
timing "boot 3"
say "boot 4: the signed artifact again on the chip the cut left"
boot 4 "$engine/chip3.bin" good:good.mender || exit 1
case_is 4 good 0
cmp -s "$engine/chip3.bin" "$engine/chip1.bin" ||
  bad "after the cut and the install again the chip differs from boot 1's"
timing "boot 4"

say "total $SECONDS s; boots ${boot_seconds[1]}, ${boot_seconds[2]}," \
    "${boot_seconds[3]}, ${boot_seconds[4]} s"
if ((pass)); then
  say "Mender on the SPI NOR board: every case holds"
else
  say "Mender on the SPI NOR board: FAIL (files in build/board/engine/)"
  exit 1
fi
