#!/bin/bash
# Runs the updater on the SPI NOR board (qemu's ast2600-evb, its emulated
# 64 MiB SPI NOR chip under the kernel's stock spi-nor and spi-aspeed-smc
# drivers) and checks the chip's file on the host.
#
#   board/spinor-run.sh [--demo] [SCENARIO...]
#
# Scenarios are the "spinor" lines of board/scenarios.conf; without names
# all run, one boot each (a second boot on the same chip for "twice").
# --demo runs the example scenario (the sealed example update, twice) and
# shows the updater's reports as the operator sees them, the check per
# partition and the chip's own count of each run.
#
# Per scenario the chip's file starts as the old contents over all 64 MiB
# (never 0xff); after the boot it is compared byte for byte with the run
# worked out from the table and the layout, bytes past the partitions
# included, and for a table made from a manifest with the manifest's
# files. The chip's trace must hold no "programming zero to one" event (a
# write over unerased bits). A boot counts the chip's erases; a boot that
# must program nothing (an "untouched" or "renumbered" run, the second
# run of "twice") and a "replayed" scenario's boot also trace every
# programmed byte, and the chip file must equal the replay of the trace.
# Exit status 0 when all of it holds.
#
# Work files: build/board/spinor/<scenario>/ (chip.bin, console.log,
# chip: the trace's count, out/). Updaters come from board/run.sh
# --updaters. BOARD_TOOLS and BOARD_FWPACK as for board/run.sh; the
# folder BOARD_TOOLS also holds chip_trace.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/board/common.sh"
spinor=$work/spinor
chip_size=0x4000000
board_args "board/spinor-run.sh [--demo] [SCENARIO...]" "--demo" "$@" ||
  exit $?
if (( demo )) && (( ${#wanted[@]} == 0 )); then
  wanted=(example)
fi

# --- Board and host tools --------------------------------------------------------
board_spinor_start || exit $?

# --- Scenarios --------------------------------------------------------------------
declare -A scenario_line=()
names=()
while read -r kind name rest; do
  if [[ $kind == spinor ]]; then
    scenario_line[$name]=$rest
    names+=("$name")
  fi
done < "$board/scenarios.conf"
if (( ${#wanted[@]} == 0 )); then
  wanted=("${names[@]}")
fi
tables=()
for name in "${wanted[@]}"; do
  if [[ -z ${scenario_line[$name]:-} ]]; then
    echo "board: no spinor scenario '$name' in board/scenarios.conf" >&2
    exit 2
  fi
  read -r table _ _ extra <<< "${scenario_line[$name]}"
  tables+=("$table")
  # A renumbered listing is given to a plain updater as well.
  if [[ $extra == renumbered ]]; then
    tables+=(reference)
  fi
done

# --- Updaters, from the mtdram board's table lines -------------------------------
board_updaters "$spinor.updaters.log" "${tables[@]}" || exit 1
timing "updaters built"

# The chip's old contents, by flash address, as the mtdram board's.
mkdir -p "$spinor"
"$board_check" pattern "$chip_size" "$spinor/pattern.bin"
# The boots read only this run's folder and what is built: another board
# run may prepare and build meanwhile.
board_unlock

# --- One scenario ---------------------------------------------------------------------
# boot_and_check NAME RUN_DIR PASS bytes|erases: one boot with the
# updater, then the checks. PASS is the boot's name in messages; "bytes"
# traces every programmed byte (programmed counts them), "erases" the
# erases only. Sets pass=0 on a failure.
boot_and_check() {
  local name=$1 dir=$2 what=$3 trace=$4 table expected_exit extra manifest
  read -r table layout expected_exit extra <<< "${scenario_line[$name]}"
  local traced=(--no-bytes)
  [[ $trace != bytes ]] || traced=()
  if ! "$board/spinor-boot.sh" "$dir" "$dir/chip.bin" "${traced[@]}"; then
    pass=0
    return
  fi
  say "scenario $name, $what: table $table, 4 KiB erase blocks, $layout"
  if [[ $extra == renumbered ]]; then
    check_renumbered "$dir" || pass=0
  else
    "$board_check" verify-chip "${table_of[$table]}" 4 "$layout" \
      "$expected_exit" "$dir/out" "$dir/chip.bin" || pass=0
  fi
  manifest=${manifest_of[$table]:-}
  if [[ -n $manifest && $expected_exit == 0 ]]; then
    say "scenario $name, $what: the chip against ${manifest#"$root"/}"
    (cd "$root" && "$board_check" placed-chip "${manifest#"$root"/}" \
       "$layout" "$dir/chip.bin") || pass=0
  fi
  erases=$(chip_field "$dir/chip" erases)
  erased=$(chip_field "$dir/chip" erased_bytes)
  programmed=$(chip_field "$dir/chip" programmed)
  violations=$(chip_field "$dir/chip" zero_to_one)
  if [[ $trace == bytes ]]; then
    echo "  chip: $erases sector erases ($erased bytes), $programmed bytes" \
         "programmed, $violations programming zero to one; the chip file" \
         "equals the replay of the trace"
  else
    echo "  chip: $erases sector erases ($erased bytes), $violations" \
         "programming zero to one"
  fi
  if [[ $violations != 0 ]]; then
    echo "  the chip saw a write over unerased bits, first at" \
         "$(chip_field "$dir/chip" first_zero_to_one)"
    pass=0
  fi
}

# check_renumbered RUN_DIR: the checks of a "renumbered" boot. The
# listing the updaters met is the boot's own with every label one higher
# (mtd1: on the first device's line); each updater, the table's and the
# plain one, is refused with the line naming the first label out of
# place (255), and the chip's file is the old contents, byte for byte.
check_renumbered() {
  local out=$1/out ok=0 updater report exit_status
  local refusal="/proc/mtd: line 2 is labelled 'mtd1:', not 'mtd0:'."
  refusal+=$'\nCreate MTD information failed!'
  if [[ -f $out/error ]]; then
    echo "  the guest could not set up the scenario: $(cat "$out/error")"
    return 1
  fi
  if ! awk 'NR > 1 { sub(/^mtd[0-9]+:/, "mtd" NR - 1 ":") } 1' \
         "$out/proc_mtd" | cmp -s - "$out/proc_mtd_renumbered" ||
     cmp -s "$out/proc_mtd" "$out/proc_mtd_renumbered"; then
    echo "  the listing was not renumbered; at boot:"
    sed 's/^/    /' "$out/proc_mtd"
    echo "  after the chip's driver came back:"
    sed 's/^/    /' "$out/proc_mtd_renumbered" 2> /dev/null
    ok=1
  else
    echo "  /proc/mtd renumbered by the kernel:"
    sed 's/^/    /' "$out/proc_mtd_renumbered"
  fi
  for updater in "" -plain; do
    exit_status=$(cat "$out/exit$updater" 2> /dev/null || echo none)
    report=$(cat "$out/report$updater" 2> /dev/null || true)
    if [[ $exit_status == 255 && $report == "$refusal" ]]; then
      echo "  updater${updater:+ (plain)}: refused (255)"
    else
      echo "  updater${updater:+ (plain)} was not refused as it should:" \
           "exit $exit_status, report:"
      printf '%s\n' "$report" | sed 's/^/    /'
      ok=1
    fi
  done
  if ! cmp -s "$spinor/pattern.bin" "$1/chip.bin"; then
    echo "  the chip's file is not the old contents:" \
         "$(cmp "$spinor/pattern.bin" "$1/chip.bin" | head -n 1)"
    ok=1
  fi
  return "$ok"
}

run_scenario() {
  local name=$1 dir=$spinor/$1 table layout expected_exit extra
  read -r table layout expected_exit extra <<< "${scenario_line[$name]}"
  rm -rf "$dir"
  mkdir -p "$dir/in"
  cp "${updater_of[$table]}" "$dir/in/fwupdate"
  echo "$layout" > "$dir/in/layout"
  if [[ $extra == second-in-chroot ]]; then
    # While the updater runs, a second one in a chroot with a procfs and
    # /dev nodes of its own (busybox's applets beyond the initramfs's
    # links are called by name).
    cat > "$dir/in/job" <<'EOF'
r=/second
mkdir -p "$r/proc" "$r/dev"
busybox cp /in/fwupdate "$r/fwupdate"
busybox cp -a /dev/mtd[0-9]* "$r/dev/"
mount -t proc proc "$r/proc"
/in/fwupdate < /dev/null > "$1/report" &
first=$!
until busybox ls -l "/proc/$first/fd" 2> /dev/null |
  busybox grep -q /dev/mtd; do
  kill -0 "$first" 2> /dev/null || break
done
busybox chroot "$r" /fwupdate < /dev/null > "$1/report-second"
echo $? > "$1/exit-second"
wait "$first"
echo $? > "$1/exit"
umount "$r/proc"
EOF
  elif [[ $extra == renumbered ]]; then
    # The kernel's own listing renumbered: with the chip's driver away,
    # mtdram registers as mtd0 and the chip's partitions come back as
    # mtd1 on; mtdram removed, the listing runs mtd1..mtdN. The table's
    # updater, then a plain one, on that listing.
    cp "${updater_of[reference]}" "$dir/in/fwupdate-plain"
    cat > "$dir/in/job" <<'EOF'
if ! rmmod spi_aspeed_smc ||
   ! insmod /lib/modules/mtdram.ko total_size=64 erase_size=4 ||
   ! insmod /lib/modules/spi-aspeed-smc.ko || ! rmmod mtdram; then
  echo "renumbering the chip's partitions failed: $(cat /proc/mtd)" > "$1/error"
fi
cat /proc/mtd > "$1/proc_mtd_renumbered"
/in/fwupdate < /dev/null > "$1/report"
echo $? > "$1/exit"
/in/fwupdate-plain < /dev/null > "$1/report-plain"
echo $? > "$1/exit-plain"
EOF
  else
    cat > "$dir/in/job" <<'EOF'
/in/fwupdate < /dev/null > "$1/report"
echo $? > "$1/exit"
EOF
  fi
  cp "$spinor/pattern.bin" "$dir/chip.bin"
  pass=1
  local trace=erases
  case $extra in
    untouched | renumbered | replayed) trace=bytes ;;
  esac
  boot_and_check "$name" "$dir" "run 1" "$trace"
  cp "$dir/out/report" "$dir/report-1" 2> /dev/null || true
  cp "$dir/out/exit" "$dir/exit-1" 2> /dev/null || true
  if [[ ($extra == untouched || $extra == renumbered) &&
    ($erases != 0 || $programmed != 0) ]]; then
    echo "  the run erased or programmed the chip: it should be refused first"
    pass=0
  fi
  if [[ $extra == second-in-chroot ]]; then
    local second_exit second_report
    second_exit=$(cat "$dir/out/exit-second" 2> /dev/null || echo none)
    second_report=$(cat "$dir/out/report-second" 2> /dev/null || true)
    if [[ $second_exit == 255 &&
      $second_report == $'Another fwupdate is running.\nfwupdate end!' ]]; then
      echo "  the second updater, in a chroot with its own procfs and" \
           "/dev nodes: refused (255)"
    else
      echo "  the second updater, in a chroot with its own procfs and" \
           "/dev nodes, was not refused: exit $second_exit, report:"
      printf '%s\n' "$second_report" | sed 's/^/    /'
      pass=0
    fi
  fi
  if [[ $extra == twice ]] && (( pass )); then
    # The same updater again on the chip it left: a sealed update finds
    # every block done, and the chip must see no erase and no program.
    boot_and_check "$name" "$dir" "run 2" bytes
    cp "$dir/out/report" "$dir/report-2" 2> /dev/null || true
    cp "$dir/out/exit" "$dir/exit-2" 2> /dev/null || true
    if [[ $erases != 0 || $programmed != 0 ]]; then
      echo "  run 2 erased or programmed the chip: it should find nothing to do"
      pass=0
    fi
  fi
}

# --- Run -------------------------------------------------------------------------------
failed=()
for name in "${wanted[@]}"; do
  say "booting the SPI NOR board: $name"
  mkdir -p "$spinor"
  run_scenario "$name" > "$spinor/$name.log" 2>&1
  if (( demo )); then
    for run in 1 2; do
      [[ -f $spinor/$name/report-$run ]] || continue
      echo
      echo "root@spinor-board:~# ./fwupdate        # run $run"
      cat "$spinor/$name/report-$run"
      echo "root@spinor-board:~# echo \$?"
      cat "$spinor/$name/exit-$run"
    done
    echo
  fi
  cat "$spinor/$name.log"
  timing "scenario $name ran"
  if (( pass )); then
    read -r table _ <<< "${scenario_line[$name]}"
    scenario_stamp "${updater_of[$table]}" "${scenario_line[$name]}" > "$spinor/$name/passed"
    say "scenario $name: PASS"
  else
    say "scenario $name: FAIL (files in build/board/spinor/$name/)"
    failed+=("$name")
  fi
done
board_total
if (( ${#failed[@]} )); then
  say "failed: ${failed[*]}"
  exit 1
fi
say "all ${#wanted[@]} SPI NOR scenarios pass"
