#!/bin/bash
# Power cuts at chip operations on the SPI NOR board.
#
#   board/spinor-cut.sh [--sample N] [SCENARIO...]
#
# For each "spinor-cut" line of board/scenarios.conf (or the named ones):
# the scenario runs once without a cut (board/spinor-run.sh, fully
# checked), and its chip is the final flash every cut run must reach. A
# scenario that board/spinor-run.sh has already passed with the same
# updater on the same layout (its stamp; in the test run,
# board_spinor_scenarios runs just before) is not run again: its chip is
# that final flash.
# Then for each cut point: the chip starts from the old contents, the
# updater runs, and the host kills qemu right after the chip's K-th erase
# or K-th programmed byte (chip_trace follows the chip's trace through a
# FIFO); the chip file is then exactly the old contents with the chip's
# operations up to and including the K-th made on it (the trace replayed,
# board/spinor-boot.sh); the board boots again on that chip file and runs
# the same updater. A cut point has recovered when the rerun exits 0, the chip
# equals the uninterrupted run's byte for byte, and the chip saw no
# "programming zero to one" in either boot. For a sealed updater, the
# rerun's erases must also number at most the 4 KiB blocks that still
# differed from the final flash at the cut.
#
# Cut points: "erases" cuts after every erase of the run; "pieces" after
# the first, the middle and the last programmed byte of every piece with
# data (pieces in the order the updater writes them). --sample N takes N
# points spread evenly over each line's list, the first and the last
# among them: the test run's fixed sample.
#
# Prints one line per cut point and "cuts: tried T, recovered R". Exit
# status 0 when every tried point recovered. Work files:
# build/board/spinor/cut-<scenario>/.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/board/common.sh"
spinor=$work/spinor
board_prefix="cut"
board_args "board/spinor-cut.sh [--sample N] [SCENARIO...]" "--sample" "$@" ||
  exit $?

# --- Cut lines ---------------------------------------------------------------------
declare -A cut_line=() scenario_line=()
names=()
while read -r kind name rest; do
  case $kind in
    spinor) scenario_line[$name]=$rest ;;
    spinor-cut) cut_line[$name]=$rest; names+=("$name") ;;
  esac
done < "$board/scenarios.conf"
if (( ${#wanted[@]} == 0 )); then
  wanted=("${names[@]}")
fi
for name in "${wanted[@]}"; do
  if [[ -z ${cut_line[$name]:-} || -z ${scenario_line[$name]:-} ]]; then
    echo "board: no spinor and spinor-cut lines for '$name' in board/scenarios.conf" >&2
    exit 2
  fi
done

# The uninterrupted runs, checked in full, where no passed run of the
# same updater left its final flash.
board_spinor_start || exit $?
mkdir -p "$spinor"
tables=()
for name in "${wanted[@]}"; do
  read -r table _ <<< "${scenario_line[$name]}"
  tables+=("$table")
done
board_updaters "$spinor/cut.updaters.log" "${tables[@]}" || exit 1
to_run=()
for name in "${wanted[@]}"; do
  read -r table _ <<< "${scenario_line[$name]}"
  if [[ $(cat "$spinor/$name/passed" 2> /dev/null) == \
        "$(scenario_stamp "${updater_of[$table]}" "${scenario_line[$name]}")" ]]; then
    say "$name: its uninterrupted run passed with this updater; its chip is the final flash"
  else
    to_run+=("$name")
  fi
done
if (( ${#to_run[@]} )); then
  "$board/spinor-run.sh" "${to_run[@]}"
fi
"$board_check" pattern 0x4000000 "$spinor/pattern.bin"
# The boots read only this run's folder and what is built: another board
# run may prepare and build meanwhile.
board_unlock

# piece_points TABLE LAYOUT: the programmed-byte counts at the first,
# middle and last byte of every piece with data, in the updater's order:
# the pieces as the expected-flash oracle cuts them (board_check pieces),
# each getting its data length. Exit status 2 when the oracle refuses
# the table on the layout.
piece_points() {
  local pieces
  if ! pieces=$("$board_check" pieces "$1" 4096 "$2"); then
    echo "board: board_check pieces $1 4096 $2: $pieces" >&2
    return 2
  fi
  awk '$5 > 0 {
    print done + 1; print done + int(($5 + 1) / 2); print done + $5
    done += $5
  }' <<< "$pieces"
}

# pick N: N lines of standard input spread evenly, first and last included.
pick() {
  awk -v n="$1" '{ line[NR] = $0 }
    END {
      if (n <= 0 || n >= NR) { for (i = 1; i <= NR; i++) print line[i]; exit }
      if (n == 1) { print line[1]; exit }
      last = 0
      for (i = 0; i < n; i++) {
        k = 1 + int(i * (NR - 1) / (n - 1) + 0.5)
        if (k != last) print line[k]
        last = k
      }
    }'
}

tried=0
recovered=0
failed=()
for name in "${wanted[@]}"; do
  read -r table layout expected_exit _ <<< "${scenario_line[$name]}"
  read -r kind sealed <<< "${cut_line[$name]}"
  if [[ $expected_exit != 0 ]]; then
    echo "board: spinor-cut $name: the scenario must end with exit 0" >&2
    exit 2
  fi
  final=$spinor/$name/chip.bin
  table_file=${table_of[$table]}
  case $kind in
    erases)
      total=$(chip_field "$spinor/$name/chip" erases)
      mapfile -t points < <(seq 1 "$total" | pick "$sample" | sed 's/^/erase /') ;;
    pieces)
      all_points=$(piece_points "$table_file" "$layout") || exit $?
      mapfile -t points < <(pick "$sample" <<< "$all_points" |
                              sed 's/^/program /') ;;
    *) echo "board: spinor-cut $name: cut points are 'erases' or 'pieces'" >&2
       exit 2 ;;
  esac
  say "$name: ${#points[@]} cut points ($kind${sealed:+, $sealed})"
  dir=$spinor/cut-$name
  for point in "${points[@]}"; do
    read -r what k <<< "$point"
    rm -rf "$dir"
    mkdir -p "$dir"
    cp -r "$spinor/$name/in" "$dir/in"
    cp "$spinor/pattern.bin" "$dir/chip.bin"
    tried=$((tried + 1))
    problems=()
    if ! "$board/spinor-boot.sh" "$dir" "$dir/chip.bin" --cut "$what" "$k"; then
      problems+=("the cut boot failed")
    fi
    cp "$dir/chip" "$dir/chip.cut"
    cut_at=$(chip_field "$dir/chip.cut" cut_at)
    if [[ $cut_at == - ]]; then
      problems+=("the run ended before the cut")
    fi
    todo=$("$board_check" blocks-differ "$dir/chip.bin" "$final" 4096)
    if ! "$board/spinor-boot.sh" "$dir" "$dir/chip.bin" --no-bytes; then
      problems+=("the rerun did not finish")
    fi
    rerun_exit=$(cat "$dir/out/exit" 2> /dev/null || echo none)
    rerun_erases=$(chip_field "$dir/chip" erases)
    [[ $rerun_exit == 0 ]] || problems+=("rerun exit $rerun_exit")
    cmp -s "$dir/chip.bin" "$final" ||
      problems+=("the chip differs from the uninterrupted run's: $(cmp "$dir/chip.bin" "$final" | head -n 1)")
    for f in chip.cut chip; do
      [[ $(chip_field "$dir/$f" zero_to_one) == 0 ]] ||
        problems+=("programming zero to one in $f")
    done
    if [[ $sealed == sealed ]] && (( rerun_erases > todo )); then
      problems+=("rerun erased $rerun_erases blocks, $todo were left to do")
    fi
    line="$name: cut after $what $k (chip at the cut: $(chip_field "$dir/chip.cut" erases) erases,"
    line+=" $(chip_field "$dir/chip.cut" programmed) bytes programmed traced,"
    line+=" qemu's own file $(chip_field "$dir/chip.cut" file_off) bytes off;"
    line+=" $todo blocks left to do); rerun: exit $rerun_exit, $rerun_erases erases"
    if (( ${#problems[@]} )); then
      say "$line: NOT RECOVERED: ${problems[*]}"
      failed+=("$name:$what:$k")
      cp -r "$dir" "$spinor/failed-cut-$name-$what-$k"
    else
      say "$line: recovered"
      recovered=$((recovered + 1))
    fi
  done
done
say "cuts: tried $tried, recovered $recovered"
if (( ${#failed[@]} )); then
  say "not recovered: ${failed[*]} (files in build/board/spinor/failed-cut-*)"
  exit 1
fi
