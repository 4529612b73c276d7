#!/bin/bash
# tools/build-update.sh from a project folder and into an output folder
# whose paths hold spaces: --help at once, OUTDIR kept byte for byte and
# its inputs never removed, a good build bound to a /proc/mtd copy whose
# section is the packed table, and neither a refused manifest nor an
# updater that does not carry the packed table leaves an updater behind.
#   build_update_test.sh SOURCE_DIR [TOOLS_DIR]
# With TOOLS_DIR (the test run's own fwpack and fwpreview, built from
# SOURCE_DIR) the script packs with those instead of building them again
# (FWUPDATE_HOST_TOOLS); the ARM updater is still configured and built
# from the copied project folder into the output folder, table path and
# all with spaces.
set -euo pipefail
source_dir=$1
if [[ -n ${2:-} ]]; then
  FWUPDATE_HOST_TOOLS=$2
  export FWUPDATE_HOST_TOOLS
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

project="$work/project folder"
out="$work/out folder"
mkdir -p "$project"
tar -C "$source_dir" --exclude=./build --exclude=./.git -cf - . |
  tar -C "$project" -xf -
script="$project/tools/build-update.sh"

# --help: usage on standard output, before any build.
"$script" --help >"$work/help.txt"
grep -q '^usage: .*build-update.sh \[--erase-size N\] \[--proc-mtd FILE\] MANIFEST \[OUTDIR\]$' \
  "$work/help.txt" || fail "--help: $(cat "$work/help.txt")"
[[ ! -e $out ]] || fail "--help built something"

# OUTDIR byte for byte, never an input removed (with the test's own host
# tools a refused manifest stops before the ARM build): OUTDIR "o<newline>"
# beside a folder "o" holding an earlier build is not "o"; a manifest in
# OUTDIR's place of the packed table is refused, not removed.
if [[ -n ${FWUPDATE_HOST_TOOLS:-} ]]; then
  mkdir -p "$work/o/arm"
  echo earlier | tee "$work/o/arm/fwupdate" "$work/o/image-table.bin" > /dev/null
  printf 'erase 0x1000..0x1fff\n' > "$work/o/refused.manifest"
  "$script" --erase-size 0x10000 "$work/o/refused.manifest" "$work/o"$'\n' > /dev/null 2>&1 &&
    fail "a refused manifest exits 0"
  [[ $(cat "$work/o/arm/fwupdate" "$work/o/image-table.bin") == $'earlier\nearlier' ]] ||
    fail "OUTDIR 'o<newline>' removed the files of 'o'"
  status=0
  "$script" --erase-size 0x10000 "$work/o/image-table.bin" "$work/o" > "$work/input.txt" 2>&1 ||
    status=$?
  [[ $status == 1 && -e $work/o/image-table.bin ]] ||
    fail "the manifest at OUTDIR/image-table.bin: status $status: $(cat "$work/input.txt")"
  grep -qxF "error: OUTPUT '$work/o/image-table.bin' is the input '$work/o/image-table.bin'; refusing to write over it" \
    "$work/input.txt" || fail "the manifest at OUTDIR/image-table.bin: $(cat "$work/input.txt")"
fi

# A good manifest, bound to the example's /proc/mtd: the updater's section
# is the table, byte for byte, and the preview was made against the copy.
"$script" --proc-mtd "$project/examples/proc-mtd.txt" \
  "$project/examples/update.manifest" "$out" >"$work/good.txt"
grep -q 'bound to the layout of .*proc-mtd.txt$' "$work/good.txt" ||
  fail "not bound: $(cat "$work/good.txt")"
grep -qx 'result: fwupdate places every entry, exit status 0' "$work/good.txt" ||
  fail "no preview against the copy: $(cat "$work/good.txt")"
updater=$(tail -n 1 "$work/good.txt")
if [[ -n ${FWUPDATE_HOST_TOOLS:-} ]]; then
  grep -qx "== host tools from $FWUPDATE_HOST_TOOLS" "$work/good.txt" ||
    fail "the given host tools were not used: $(cat "$work/good.txt")"
fi
[[ $updater == "$out/arm/fwupdate" && -x $updater ]] ||
  fail "no updater: $(cat "$work/good.txt")"
arm-linux-gnueabi-objcopy -O binary --only-section=.image.table \
  "$updater" "$work/section.bin"
cmp "$work/section.bin" "$out/image-table.bin" || fail "section differs"
# What a device downloads carries no symbols; the preview still finds the
# table by the section headers, and the linked program stays beside it.
if arm-linux-gnueabi-readelf -SW "$updater" | grep -qE '\.symtab|\.strtab|\.comment'; then
  fail "the updater is not stripped"
fi
"${FWUPDATE_HOST_TOOLS:-$out/host-tools/tools}/fwpreview" --proc-mtd "$project/examples/proc-mtd.txt" "$updater" |
  grep -qx 'result: fwupdate places every entry, exit status 0' ||
  fail "fwpreview cannot read the stripped updater"
arm-linux-gnueabi-readelf -SW "$updater.debug" | grep -q '\.symtab' ||
  fail "no unstripped $updater.debug beside it"

# A refused manifest after that good build leaves no updater.
printf 'erase 0x1000..0x1fff\n' >"$work/bad manifest"
status=0
"$script" --erase-size 0x10000 "$work/bad manifest" "$out" \
  >"$work/bad.txt" 2>&1 || status=$?
[[ $status != 0 ]] || fail "a refused manifest exits 0"
[[ ! -e $out/arm/fwupdate ]] || fail "a stale updater is left behind"

# An updater whose section is not the packed table is removed: an objcopy
# that hands back the section with one byte more stands for a build that
# embedded something else.
mkdir -p "$work/bin"
cat >"$work/bin/arm-linux-gnueabi-objcopy" <<WRAPPER
#!/bin/bash
"$(command -v arm-linux-gnueabi-objcopy)" "\$@" && printf x >>"\${!#}"
WRAPPER
chmod +x "$work/bin/arm-linux-gnueabi-objcopy"
status=0
PATH="$work/bin:$PATH" "$script" --proc-mtd "$project/examples/proc-mtd.txt" \
  "$project/examples/update.manifest" "$out" >"$work/mismatch.txt" 2>&1 ||
  status=$?
[[ $status == 1 ]] || fail "a mismatching section: status $status"
grep -qxF "error: $out/arm/fwupdate does not carry $out/image-table.bin byte for byte; removed" \
  "$work/mismatch.txt" || fail "a mismatching section: $(cat "$work/mismatch.txt")"
[[ ! -e $out/arm/fwupdate ]] || fail "a mismatching updater is left behind"
echo "build-update ok"
