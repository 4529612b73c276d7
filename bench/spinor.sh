#!/bin/bash
# The device-work benchmark on the SPI NOR board: the reference table
# applied by several programs to qemu's emulated SPI NOR chip, counted by
# the chip model's own trace, not by our code.
#
#   bench/spinor.sh
#   bench/spinor.sh --report     (the figures of the last run again, also
#                                 of an unfinished one: the rows it has)
#   bench/spinor.sh --only PROGRAM...
#                                (measures only these programs again, on
#                                 the scenarios' chips of the last whole
#                                 run, and replaces their rows)
#
# Scenarios (the chip's 64 MiB before the program runs):
#   S1  an older, different image (the board's old contents)
#   S2  this update already (the chip fwupdate leaves in S1)
#   S3  this update, but the kernel entry's data is the old image's
#   S4  the chip as a power cut left it half way through fwupdate's run
#       in S1 (after half its programmed bytes)
# Programs:
#   fwupdate         the reference updater as built (build/board-arm)
#   fwupdate-sealed  a sealed updater carrying the same update, given as
#                    FWUPDATE_SEALED=path; left out without it
#   floor            one read of the blocks the update's data needs, then
#                    one erase and one write of each run of blocks that
#                    differ (bench/floor.c -d 4096)
#   flashcp          mtd-utils' flashcp, one process per piece
#   flashcp-p        flashcp -p (only the blocks that differ)
#
# Each program and scenario boots twice on a fresh copy of the scenario's
# chip: once with every erase and programmed byte of the chip traced and
# the program under strace (the counts, the system calls, and the bytes
# read from /dev/mtdN by the program's read calls),
# once with only erases traced and the program under bench's measure (the
# wall clock). The modelled device time is computed from the counts with
# typical figures for a SPI NOR of this class: 4 KiB sector erase 45 ms,
# 256-byte page program 0.4 ms, reads at 50 MB/s. The last lines print the
# ratios the targets are stated in.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bench=$root/bench
board=$root/board
work=$root/build/bench/spinor
boardwork=$root/build/board
say() { printf 'bench: %s\n' "$*" >&2; }
erase_ms=45
page_ms=0.4
read_mb_s=50

report_only=0
only=()
case ${1:-} in
  --report) report_only=1 ;;
  --only) shift; only=("$@"); (( ${#only[@]} )) || set -- --usage ;;
  '') ;;
  *) set -- --usage ;;
esac
if [[ ${1:-} == --usage ]]; then
  echo "usage: bench/spinor.sh [--report | --only PROGRAM...]" >&2
  exit 2
fi
results=$work/results

# figures: the table of $work/results and the ratios on the last lines.
figures() {
  cat "$work/header"
  LC_ALL=C awk -v em="$erase_ms" -v pm="$page_ms" -v rm="$read_mb_s" '
function ratio(a, b) {
  if (!(a in model) || !(b in model) || model[b] == 0)
    return "n/a"
  return sprintf("%.3f", model[a] / model[b])
}
$2 == "idle" {
  base_e[$1] = $3; base_b[$1] = $4; base_p[$1] = $5; base_r[$1] = $6
  next
}
{
  key = $1 " " $2
  if (!($2 in seen)) { seen[$2] = 1; order[++n] = $2 }
  erases[key] = $3 - base_e[$1]; erased[key] = $4 - base_b[$1]
  prog[key] = $5 - base_p[$1]; rd[key] = $6 - base_r[$1]
  viol[key] = $7; calls[key] = $8; us[key] = $9; st[key] = $10; fin[key] = $11
  model[key] = erases[key] * em + prog[key] / 256 * pm + rd[key] / (rm * 1000)
}
END {
  for (s = 1; s <= 4; s++)
    if (("S" s) in base_e)
      printf "S%d: the boot alone: %d erases, %d bytes programmed\n",
             s, base_e["S" s], base_p["S" s]
  printf "%-3s %-16s %7s %12s %12s %12s %12s %10s %9s %4s %s\n", "", "program",
         "erases", "bytes erased", "programmed", "read", "device ms", "wall ms",
         "syscalls", "exit", "final flash"
  for (s = 1; s <= 4; s++) {
    sc = "S" s
    for (i = 1; i <= n; i++) {
      key = sc " " order[i]
      if (!(key in erases)) continue
      printf "%-3s %-16s %7d %12d %12d %12d %12.1f %10.1f %9d %4d %s\n", sc,
             order[i], erases[key], erased[key], prog[key], rd[key],
             model[key], us[key] / 1000, calls[key], st[key],
             (fin[key] == 0 ? "as fwupdate" : fin[key] " blocks differ") \
             (viol[key] == 0 ? "" : ", " viol[key] " NOR VIOLATIONS")
    }
  }
  sealed = ("S1 fwupdate-sealed" in model)
  print "Ratios of modelled device time:"
  for (s = 1; s <= 4; s++) {
    sc = "S" s
    if (!((sc " fwupdate") in model)) continue
    line = sprintf("%s: fwupdate/floor %s  fwupdate/flashcp %s  fwupdate/flashcp-p %s", sc,
                   ratio(sc " fwupdate", sc " floor"),
                   ratio(sc " fwupdate", sc " flashcp"),
                   ratio(sc " fwupdate", sc " flashcp-p"))
    if (sealed)
      line = line sprintf("  sealed/floor %s (target <= 1.02)  sealed/flashcp %s  sealed/flashcp-p %s (target < 1)",
                          ratio(sc " fwupdate-sealed", sc " floor"),
                          ratio(sc " fwupdate-sealed", sc " flashcp"),
                          ratio(sc " fwupdate-sealed", sc " flashcp-p"))
    else
      line = line "  sealed: not run (no FWUPDATE_SEALED)"
    print line
  }
  if (sealed && ("S2 fwupdate-sealed" in model))
    printf "S2 target: sealed/flashcp %s (target <= 0.02)\n",
           ratio("S2 fwupdate-sealed", "S2 flashcp")
}' "$results"
}
if (( report_only )); then
  if [[ ! -f $results || ! -f $work/header ]]; then
    echo "bench: no results in $work: run bench/spinor.sh first" >&2
    exit 1
  fi
  figures
  exit 0
fi

source "$root/board/lock.sh"
board_lock "$boardwork"
"$board/prepare.sh" >&2
mkdir -p "$work"

# --- Tools and programs ------------------------------------------------------------
source "$root/board/host-tools.sh"
board_host_tools "$root" "$boardwork" || exit $?
board_export_tools
"$board/run.sh" --updaters reference > "$work/updaters.log" 2>&1 ||
  { cat "$work/updaters.log" >&2; exit 1; }
read -r _ _ fwupdate table _ < <(grep '^updater reference ' "$work/updaters.log")

# floor and measure: the arm preset builds them on the product's toolchain
# and link setup (static, musl); floor carries the reference table.
(cd "$root"
 [[ -f build/arm/build.ninja ]] || cmake --preset arm
 cmake --build --preset arm --target floor measure) >&2
if ! cmp -s "$table" "$root/build/arm/image/reference_table.bin"; then
  echo "bench: $table is not the table build/arm's floor carries" >&2
  exit 1
fi
cp "$root/build/arm/bench/floor" "$root/build/arm/bench/measure" "$work/"

# flashcp and strace from Debian's armhf packages, taken apart.
tools=$root/build/bench/armhf
source "$root/bench/armhf-tools.sh"
bench_armhf_tools "$tools"

# --- Layout and pieces --------------------------------------------------------------
# Every piece at the start of a partition, so that flashcp, which writes
# from a partition's first byte, places the same data at the same places
# (the layout of bench/run.sh).
layout_names=(lead boot spare conf kernel rootfs-a rootfs-b)
layout_sizes=(0x1000 0x1000 0x7e000 0x40000 0x300000 0x400000 0x280000)
erase_size=4096
layout=""
for i in "${!layout_sizes[@]}"; do
  layout+="${layout:+,}${layout_sizes[i]}(${layout_names[i]})"
done

in=$work/in
rm -rf "$in"
mkdir -p "$in/data" "$in/armhf"
source "$root/bench/pieces.sh"
bench_pieces "$board_check" "$table" "$erase_size" "$layout" "$in/data" \
  "$work/pieces" || exit 1
total_data=$(awk '{ n += $5 } END { print n + 0 }' "$work/pieces")
# S3 puts the old image back over the kernel entry's data: the piece at
# the start of the kernel partition, 0xc0000.
kernel_first=0 kernel_dev=""
for i in "${!layout_names[@]}"; do
  if [[ ${layout_names[i]} == kernel ]]; then
    kernel_dev=/dev/mtd$i
    break
  fi
  kernel_first=$((kernel_first + layout_sizes[i]))
done
kernel_size=$(awk -v dev="$kernel_dev" '$1 == dev { print $5 }' "$work/pieces")
if (( kernel_first != 0xc0000 || ${kernel_size:-0} == 0 )); then
  echo "bench: the table has no kernel entry at 0xc0000" >&2
  exit 1
fi
echo "$layout" > "$in/layout"
cp "$fwupdate" "$in/fwupdate"
programs=(fwupdate)
if [[ -n ${FWUPDATE_SEALED:-} ]]; then
  cp "$FWUPDATE_SEALED" "$in/fwupdate-sealed"
  programs+=(fwupdate-sealed)
fi
programs+=(floor flashcp flashcp-p)
for p in "${only[@]}"; do
  if [[ " ${programs[*]} " != *" $p "* ]]; then
    echo "bench: --only $p: not one of ${programs[*]}" \
         "(fwupdate-sealed needs FWUPDATE_SEALED)" >&2
    exit 2
  fi
done
cp "$work/floor" "$work/measure" "$in/"
cp "$tools/usr/sbin/flashcp" "$tools/usr/bin/strace" "$in/"
cp "$tools/lib/arm-linux-gnueabihf/ld-linux-armhf.so.3" \
   "$tools/lib/arm-linux-gnueabihf/libc.so.6" "$in/armhf/"
install -m 755 "$bench/spinor-job.sh" "$in/job"
floor_args=$(awk '{ printf " %s:%s:%s:%s:%s", $1, $2, $3, $4, $5 }' "$work/pieces")

# commands PROGRAM: its command lines, one process each. "idle" runs
# nothing: the chip's work of the boot itself (spi-aspeed-smc calibrates
# its read timing by reading the chip's first blocks), taken off every
# program's counts in the same scenario.
commands() {
  case $1 in
    idle) ;;
    fwupdate) echo /in/fwupdate ;;
    fwupdate-sealed) echo /in/fwupdate-sealed ;;
    floor) echo "/in/floor -d $erase_size$floor_args" ;;
    flashcp|flashcp-p)
      local flag=""
      [[ $1 == flashcp-p ]] && flag="-p "
      while read -r dev _ _ _ _ file; do
        echo "/in/flashcp $flag/in/data/$file $dev"
      done < "$work/pieces" ;;
  esac
}

# --- Boots --------------------------------------------------------------------------
# cell_boot SCENARIO PROGRAM MODE BOOT_ARGS...: one boot of PROGRAM on a
# fresh copy of the scenario's chip, in $work/cells/SCENARIO-PROGRAM-MODE.
cell_boot() {
  local scenario=$1 program=$2 mode=$3 dir
  shift 3
  dir=$work/cells/$scenario-$program-$mode
  rm -rf "$dir"
  mkdir -p "$dir"
  cp -r "$in" "$dir/in"
  echo "$mode" > "$dir/in/mode"
  commands "$program" > "$dir/in/commands"
  cp "$work/chip-$scenario.bin" "$dir/chip.bin"
  if ! "$board/spinor-boot.sh" "$dir" "$dir/chip.bin" "$@" >&2; then
    echo "bench: $program in $scenario ($mode): the board did not finish" >&2
    exit 1
  fi
}

# mtd_reads STRACE_LOG...: the bytes the program read from /dev/mtdN,
# by the return values of its read and pread64 calls on descriptors it
# opened on a /dev/mtdN. (The chip model can trace every byte read,
# spinor-boot.sh --reads, but that slows the whole run threefold.)
mtd_reads() {
  local f logs=()
  for f in "$@"; do
    [[ -f $f ]] && logs+=("$f")
  done
  (( ${#logs[@]} )) || { echo 0; return; }
  awk '
FNR == 1 { delete mtd }
/^(open|openat)\(.*"\/dev\/mtd[0-9]+"/ {
  fd = $NF; if (fd + 0 >= 0) mtd[fd] = 1; next
}
/^close\(/ { s = $0; sub(/^close\(/, "", s); sub(/\).*/, "", s); delete mtd[s]; next }
/^(read|pread64)\(/ {
  s = $0; sub(/^[a-z0-9]+\(/, "", s); sub(/,.*/, "", s)
  if ((s in mtd) && $NF + 0 > 0) bytes += $NF
}
END { print bytes + 0 }' "${logs[@]}"
}

{
  echo "The reference table ($total_data data bytes in $(wc -l < "$work/pieces") pieces)" \
       "on the SPI NOR board's chip (mx25u51245g model, 4 KiB sectors), layout $layout"
  echo "Counted by qemu's chip model (m25p80 trace events: erases, programmed bytes);" \
       "bytes read from /dev/mtdN counted from the program's read calls (strace)"
  echo "Modelled device time: erases x $erase_ms ms + programmed bytes / 256 x" \
       "$page_ms ms + read bytes / $read_mb_s MB/s (typical SPI NOR figures)"
} > "$work/header"

# The scenarios' chips: S1 here, the others from fwupdate's run in S1.
if (( ${#only[@]} )); then
  for s in S1 S2 S3 S4 final; do
    if [[ ! -f $work/chip-$s.bin || ! -f $results ]]; then
      echo "bench: no whole run in $work to measure more programs on" >&2
      exit 1
    fi
  done
  for p in "${only[@]}"; do
    awk -v p="$p" '$2 != p' "$results" > "$results.new"
    mv "$results.new" "$results"
  done
else
  "$board_check" pattern 0x4000000 "$work/chip-S1.bin"
  : > "$results"
fi
# run_cell SCENARIO PROGRAM: both boots; one line to $results.
run_cell() {
  local s=$1 p=$2 counted measured calls us status final
  say "$s $p"
  cell_boot "$s" "$p" strace
  counted=$work/cells/$s-$p-strace
  measured=$counted
  if [[ $p != idle ]]; then
    cell_boot "$s" "$p" measure --no-bytes
    measured=$work/cells/$s-$p-measure
  fi
  calls=$(awk '{ n += $2 } END { print n + 0 }' "$counted/out/strace")
  read_bytes=$(mtd_reads "$counted"/out/strace.*)
  status=$(awk '$1 != 0 { s = $1 } END { print s + 0 }' "$counted/out/strace")
  us=0
  if [[ -f $measured/out/measure ]]; then
    us=$(awk '{ n += $1 } END { print n + 0 }' "$measured/out/measure")
  fi
  if [[ -f $work/chip-final.bin ]]; then
    final=$("$board_check" blocks-differ "$counted/chip.bin" "$work/chip-final.bin" 4096)
  else
    final=0
  fi
  echo "$s $p $(chip_field "$counted/chip" erases)" \
       "$(chip_field "$counted/chip" erased_bytes)" \
       "$(chip_field "$counted/chip" programmed)" \
       "$read_bytes" \
       "$(chip_field "$counted/chip" zero_to_one)" "$calls" "$us" "$status" \
       "$final" >> "$results"
}

for s in S1 S2 S3 S4; do
  if (( ${#only[@]} )); then
    for p in "${only[@]}"; do
      run_cell "$s" "$p"
    done
    continue
  fi
  if [[ $s == S2 ]]; then
    # What fwupdate left in S1 is the update's final flash.
    cp "$work/cells/S1-fwupdate-strace/chip.bin" "$work/chip-final.bin"
    cp "$work/chip-final.bin" "$work/chip-S2.bin"
    cp "$work/chip-final.bin" "$work/chip-S3.bin"
    dd if="$work/chip-S1.bin" of="$work/chip-S3.bin" bs=4096 conv=notrunc \
       iflag=skip_bytes,count_bytes oflag=seek_bytes status=none \
       skip="$kernel_first" seek="$kernel_first" count="$kernel_size"
    # S4: fwupdate cut after half its programmed bytes.
    half=$(( $(chip_field "$work/cells/S1-fwupdate-strace/chip" programmed) / 2 ))
    cell_boot S1 fwupdate cut --cut program "$half"
    cp "$work/cells/S1-fwupdate-cut/chip.bin" "$work/chip-S4.bin"
  fi
  for p in idle "${programs[@]}"; do
    run_cell "$s" "$p"
  done
done

# --- Figures ------------------------------------------------------------------------
if (( ${#only[@]} )); then
  sort -s -k1,1 "$results" -o "$results"
fi
figures
