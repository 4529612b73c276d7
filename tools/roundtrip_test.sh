#!/bin/bash
# A manifest through fwpack and back out of fwpreview, from a table file,
# a host updater and an ARM object, and the example's plan.
#   roundtrip.sh FWPACK FWPREVIEW HOST_FWUPDATE REFERENCE_TABLE SOURCE_DIR
set -euo pipefail
fwpack=$1 fwpreview=$2 host_fwupdate=$3 reference=$4 source_dir=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
examples=$source_dir/examples

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The example's environment image is U-Boot's form of its text: a CRC-32
# (little-endian, gzip's) over the rest of the image, then the variables,
# each ended by a NUL, an empty one last.
env=$examples/images/u-boot-env.bin
crc=$(tail -c +5 "$env" | gzip -c | tail -c 8 | head -c 4 | od -An -tx1 | tr -d ' \n')
[[ $(head -c 4 "$env" | od -An -tx1 | tr -d ' \n') == "$crc" ]] ||
  fail "u-boot-env.bin: its CRC is not that of its data"
tail -c +5 "$env" | tr '\0' '\n' | sed '/^$/,$d' |
  diff -u <(grep -v '^#' "$examples/images/u-boot-env.txt" | sed '/^$/d') - ||
  fail "u-boot-env.bin does not hold u-boot-env.txt: remake it (see update.manifest)"

# Packing twice gives the same bytes.
"$fwpack" "$examples/update.manifest" "$work/a.bin" >/dev/null
"$fwpack" "$examples/update.manifest" "$work/b.bin" >/dev/null
cmp "$work/a.bin" "$work/b.bin" || fail "packing is not deterministic"

# The previewed table is the manifest, entry by entry.
env_size=$(stat -c %s "$examples/images/u-boot-env.bin")
kernel_size=$(stat -c %s "$examples/images/kernel.txt")
{
  printf 'image table size:0x%08x\n' 60
  printf 'index:0\nreservations:0x12345678\noffset:0x%08x\nsize:0x%08x\n' 0 "$env_size"
  printf 'flash start address:0x00040000\nflash end address:0x0004ffff\n\n\n'
  printf 'index:20\nreservations:0x12345678\noffset:0x%08x\nsize:0x%08x\n' "$env_size" "$kernel_size"
  printf 'flash start address:0x00050000\nflash end address:0x0024ffff\n\n\n'
  printf 'index:40\nreservations:0x00000000\noffset:0x00000000\nsize:0x00000000\n'
  printf 'flash start address:0x00250000\nflash end address:0x0104ffff\n\n\n'
  printf 'Image table well-formed: 3 entries, payload 0x%08x bytes.\n' \
    $((env_size + kernel_size))
  # The seal's digest: every byte but the stored digest (480..511).
  digest=$({ head -c 480 "$work/a.bin"; tail -c +513 "$work/a.bin"; } | sha256sum)
  printf 'seal: valid, sha256 %s, flags 0x00000003 (verify on, skip-unchanged on)\n' \
    "${digest%% *}"
} >"$work/expected.txt"
"$fwpreview" "$work/a.bin" >"$work/preview.txt"
diff -u "$work/expected.txt" "$work/preview.txt" || fail "previewed table differs from the manifest"

# --plain: the same table without the trailer; a damaged copy is refused.
"$fwpack" --plain "$examples/update.manifest" "$work/plain.bin" >/dev/null
cmp <(head -c 460 "$work/a.bin"; tail -c +513 "$work/a.bin") \
  <(head -c 460 "$work/plain.bin"; tail -c +513 "$work/plain.bin") ||
  fail "sealed and plain tables differ outside the trailer"
[[ $(head -c 512 "$work/plain.bin" | tail -c 52 | tr -d '\0' | wc -c) == 0 ]] ||
  fail "plain table has a trailer"
"$fwpreview" "$work/plain.bin" | grep -qx 'seal: none (a plain table: every block is erased and written, nothing is read back)' ||
  fail "plain table's seal line"
cp "$work/a.bin" "$work/damaged.bin"
printf 'X' | dd of="$work/damaged.bin" bs=1 seek=600 conv=notrunc status=none
status=0
"$fwpreview" "$work/damaged.bin" >"$work/damaged.txt" || status=$?
[[ $status == 1 ]] || fail "damaged table previews with status $status"
grep -q '^seal: INVALID, ' "$work/damaged.txt" || fail "damaged seal line"
grep -qx "Image table refused: the seal's digest does not match the table and payload." \
  "$work/damaged.txt" || fail "damaged seal refusal"

# An updater's .image.table reads the same as the table file it carries.
"$fwpreview" "$host_fwupdate" >"$work/elf64.txt"
"$fwpreview" "$reference" >"$work/reference.txt"
diff -u "$work/reference.txt" "$work/elf64.txt" || fail "host ELF table differs"
if command -v arm-linux-gnueabi-gcc >/dev/null; then
  sed "s|@IMAGE_TABLE_ESCAPED@|$work/a.bin|" \
    "$source_dir/image/image_table.S.in" >"$work/table.S"
  arm-linux-gnueabi-gcc -c "$work/table.S" -o "$work/table.o"
  "$fwpreview" "$work/table.o" >"$work/elf32.txt"
  diff -u "$work/preview.txt" "$work/elf32.txt" || fail "ARM ELF table differs"
else
  echo "arm-linux-gnueabi-gcc not found: ARM ELF check skipped"
fi

# The example's plan succeeds; with 128 KiB blocks the first piece,
# 64 KiB at 0x40000, no longer lies on block boundaries and the run
# stops there.
"$fwpreview" --proc-mtd "$examples/proc-mtd.txt" --svg "$work/plan.svg" \
  "$work/a.bin" >"$work/plan.txt" || fail "example plan does not succeed"
grep -qx '  /dev/mtd3 start 0x00000000 end 0x00d00000 erase 0x00d00000 data 0x00000000' \
  "$work/plan.txt" || fail "rootfs piece missing"
grep -qx 'result: fwupdate places every entry, exit status 0' "$work/plan.txt" ||
  fail "example result"
grep -q 'id="cross-40-3"' "$work/plan.svg" || fail "crossing not drawn"
status=0
"$fwpreview" --proc-mtd "$examples/proc-mtd.txt" --erase-size 0x20000 \
  "$work/a.bin" >"$work/bad.txt" || status=$?
[[ $status == 1 ]] || fail "misaligned plan exits $status, not 1"
# The table is sealed: the updater refuses it before any device, naming
# the entry and the piece.
grep -qx 'Image table refused: index:0 /dev/mtd1 erase section (0x00000000, 0x00010000) don'"'"'t align.' "$work/bad.txt" ||
  fail "misalignment message"
grep -qx 'result: fwupdate refuses the table before any erase, status -3, exit status 253' \
  "$work/bad.txt" || fail "misaligned result"

# Usage and input errors exit 2; fwpack leaves no output behind.
status=0
"$fwpreview" --svg x.svg "$work/a.bin" >/dev/null 2>&1 || status=$?
[[ $status == 2 ]] || fail "--svg without --proc-mtd exits $status"
printf 'erase 0x1000..0x1fff\n' >"$work/bad.manifest"
status=0
"$fwpack" --erase-size 0x10000 "$work/bad.manifest" "$work/c.bin" 2>"$work/err.txt" || status=$?
[[ $status == 1 && ! -e $work/c.bin && ! -e $work/c.bin.tmp ]] || fail "fwpack refusal"
grep -qx "fwpack: $work/bad.manifest:1: range 0x00001000..0x00001fff does not start and end on 0x10000-byte erase blocks" \
  "$work/err.txt" || fail "fwpack message: $(cat "$work/err.txt")"
echo "round trip ok"
