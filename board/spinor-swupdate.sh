#!/bin/bash
# The example update delivered by SWUpdate on the SPI NOR board, in one
# boot: Debian's armhf swupdate in the guest, images made by
# tools/wrap-update.sh swupdate, the chip's own count.
#
#   board/spinor-swupdate.sh
#
# On a fresh chip (the old contents), in this order: an image signed by
# another signer, an image changed after signing (a byte of its updater),
# an image for other hardware (all three refused; the first two carry the
# mixed table's plain updater, which would erase and program if it ran),
# the good image (installed), and the good image again (nothing to do).
# The chip must then be the example update's run, and the boot's count
# that of one run. Exit status 0 when every case holds. Work files:
# build/board/swupdate/. BOARD_TOOLS and BOARD_FWPACK as for
# board/spinor-run.sh. Not part of the test run (the guest's SWUpdate
# files are about 50 MB); board/README.md has its figures.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/board/common.sh"
swu=$work/swupdate
chip_size=0x4000000
hardware=aspeed-ast2600-evb

board_spinor_start || exit $?

read -r _ _ _ layout _ < <(grep '^spinor example ' "$board/scenarios.conf")
board_updaters "$swu.updaters.log" example mixed || exit 1

# --- Certificates and images ------------------------------------------------------
rm -rf "$swu"
run=$swu/boot
mkdir -p "$swu/keys" "$run/in/packages"
keys=$swu/keys
for k in signer other; do
  openssl req -x509 -newkey rsa:3072 -nodes -keyout "$keys/$k.key" -out "$keys/$k.crt" \
    -subj "/CN=fwupdate $k" -days 3650 2> /dev/null
done
wrap=$root/tools/wrap-update.sh
# It reads each updater's binding with the fwpreview beside fwpack.
FWUPDATE_HOST_TOOLS=$(dirname "$fwpack")
export FWUPDATE_HOST_TOOLS
images=$run/in/packages
"$wrap" swupdate --key "$keys/signer.key" --cert "$keys/signer.crt" --hardware "$hardware" \
  "${updater_of[example]}" "$images/good.swu"
"$wrap" swupdate --key "$keys/other.key" --cert "$keys/other.crt" --hardware "$hardware" \
  "${updater_of[mixed]}" "$images/other-signer.swu"
"$wrap" swupdate --key "$keys/signer.key" --cert "$keys/signer.crt" --hardware other-board \
  "${updater_of[example]}" "$images/other-hardware.swu"
"$wrap" swupdate --key "$keys/signer.key" --cert "$keys/signer.crt" --hardware "$hardware" \
  "${updater_of[mixed]}" "$swu/signed-mixed.swu"
# Tampered: one byte of the updater changed, the archive rebuilt in its order.
t=$swu/tamper
mkdir -p "$t"
(cd "$t" && cpio -idm --quiet < "$swu/signed-mixed.swu")
flip_byte "$t/fwupdate" 4096
(cd "$t" && cpio -it --quiet < "$swu/signed-mixed.swu" |
   cpio -o -H crc --quiet -R 0:0 > "$images/tampered.swu")
rm -rf "$t" "$swu/signed-mixed.swu"

# --- The guest ------------------------------------------------------------------------
source "$root/board/engine-guest.sh"
engine_guest swupdate usr/bin/swupdate "$work/swupdate-armhf" "$run/in/swupdate"
cp "$keys/signer.crt" "$run/in/swupdate/cert.pem"
echo "fwupdate-board $hardware" > "$run/in/swupdate/hwrevision"
guest_bytes=$(du -sb "$run/in/swupdate" | cut -f1)
guest_gz=$(cd "$run/in" && find swupdate | LC_ALL=C sort |
  cpio -o -H newc --quiet -R 0:0 | gzip -1 | wc -c)
say "the guest's SWUpdate files: $guest_bytes bytes ($guest_gz bytes in the gzip'd initramfs)"
date +%s > "$run/in/now"
echo "$layout" > "$run/in/layout"
echo swupdate > "$run/in/engine"
install -m 755 "$board/engine-job.sh" "$run/in/job"
printf '%s\n' "other-signer other-signer.swu" "tampered tampered.swu" \
  "other-hardware other-hardware.swu" "good good.swu" "again good.swu" > "$run/in/cases"

"$board_check" pattern "$chip_size" "$swu/chip.bin"
start=$SECONDS
"$board/spinor-boot.sh" "$run" "$swu/chip.bin"
boot_seconds=$((SECONDS - start))

pass=1
bad() {
  echo "  FAIL: $*"
  pass=0
}
out=$run/out
for c in other-signer tampered other-hardware good again; do
  got=$(cat "$out/$c.exit" 2> /dev/null || echo none)
  echo "  $c: swupdate exit $got in $(cat "$out/$c.seconds" 2> /dev/null) s;" \
       "script status $(cat "$out/$c.status" 2> /dev/null || echo "(did not run)")"
  grep -E '\[(ERROR|INFO) \]|fwupdate|blocks changed' "$out/$c.log" 2> /dev/null |
    tail -n 8 | cut -c1-200 | sed 's/^/    | /'
  case $c in
    good | again) [[ $got == 0 ]] || bad "$c: exit status $got" ;;
    *) [[ $got != 0 && ! -e $out/$c.status ]] || bad "$c: not refused before the script" ;;
  esac
done
grep -q "blocks changed:0 " "$out/again.report" 2> /dev/null ||
  bad "installed again, the updater changed blocks"
cp "$out/good.report" "$out/report" 2> /dev/null || true
cp "$out/good.status" "$out/exit" 2> /dev/null || true
"$board_check" verify-chip "${table_of[example]}" 4 "$layout" 0 "$out" "$swu/chip.bin" ||
  bad "the chip is not the example update's run"
echo "  the boot: $boot_seconds s; chip: $(chip_field "$run/chip" erases) sector erases," \
     "$(chip_field "$run/chip" programmed) bytes programmed," \
     "$(chip_field "$run/chip" zero_to_one) programming zero to one"
[[ $(chip_field "$run/chip" zero_to_one) == 0 ]] || bad "a write over unerased bits"
board_total
if ((pass)); then
  say "SWUpdate on the SPI NOR board: every case holds"
else
  say "SWUpdate on the SPI NOR board: FAIL (files in build/board/swupdate/)"
  exit 1
fi
