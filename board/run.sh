#!/bin/bash
# Runs the updater on the emulated ARM board and checks the flash on the
# host.
#
#   board/run.sh [--demo] [SCENARIO...]
#
# Without names, every scenario of board/scenarios.conf runs, all in one
# boot. --demo runs the reference scenario and shows the updater's report
# as the operator sees it, then the check per partition.
#
# Exit status 0 when every scenario's report, exit status and flash match
# what its table and layout call for. Work files: build/board/,
# updaters: build/board-arm*. BOARD_TOOLS may name a directory holding
# board_check and board_make_table already built.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
board=$root/board
work=$root/build/board
run=$work/run
demo=0
wanted=()
for arg in "$@"; do
  case $arg in
    --demo) demo=1 ;;
    -*) echo "usage: board/run.sh [--demo] [SCENARIO...]" >&2; exit 2 ;;
    *) wanted+=("$arg") ;;
  esac
done
if (( demo )) && (( ${#wanted[@]} == 0 )); then
  wanted=(reference)
fi

say() { printf 'board: %s\n' "$*"; }
t0=$(date +%s)
lap=$t0
timing() {
  local now
  now=$(date +%s)
  say "$1 ($((now - lap)) s)"
  lap=$now
}

mkdir -p "$work"
# One board run at a time: runs share build/board/.
if [[ -z ${BOARD_LOCK_HELD:-} ]]; then
  exec 9> "$work/.lock"
  if ! flock -n 9; then
    say "waiting for another board run to finish"
    flock 9
  fi
  export BOARD_LOCK_HELD=1
fi

# --- Board: packages, kernel, modules, initramfs ---------------------------------
if (( demo )); then
  "$board/prepare.sh" > "$work/prepare.log" 2>&1 ||
    { cat "$work/prepare.log"; exit 1; }
else
  "$board/prepare.sh"
fi
timing "board prepared"

# --- Host tools -------------------------------------------------------------------
tools=${BOARD_TOOLS:-$work/tools}
if [[ -z ${BOARD_TOOLS:-} ]]; then
  mkdir -p "$tools"
  flags=(-std=c++20 -O2 -Wall -Wextra -Wpedantic -Wshadow -Wconversion
         -Wsign-conversion -Werror)
  if [[ ! -x $tools/board_check || $board/board_check.cc -nt $tools/board_check ||
        $board/expected_flash.cc -nt $tools/board_check ||
        $board/expected_flash.h -nt $tools/board_check ]]; then
    g++ "${flags[@]}" -o "$tools/board_check" "$board/board_check.cc" \
      "$board/expected_flash.cc"
  fi
  if [[ ! -x $tools/board_make_table ||
        $board/make_table.cc -nt $tools/board_make_table ]]; then
    g++ "${flags[@]}" -o "$tools/board_make_table" "$board/make_table.cc"
  fi
fi

# --- Scenarios ----------------------------------------------------------------------
declare -A table_entries=() scenario_line=()
scenario_names=()
while read -r kind name rest; do
  case $kind in
    ''|'#'*) ;;
    table) table_entries[$name]=$rest ;;
    scenario) scenario_line[$name]=$rest; scenario_names+=("$name") ;;
    *) echo "board: scenarios.conf: unknown line '$kind $name'" >&2; exit 2 ;;
  esac
done < "$board/scenarios.conf"
if (( ${#wanted[@]} == 0 )); then
  wanted=("${scenario_names[@]}")
fi
for name in "${wanted[@]}"; do
  if [[ -z ${scenario_line[$name]:-} ]]; then
    echo "board: no scenario '$name' in board/scenarios.conf" >&2
    exit 2
  fi
done

# layout_bytes LAYOUT: the flash size a partition list adds up to.
layout_bytes() {
  local total=0 part size
  IFS=, read -ra parts <<< "$1"
  for part in "${parts[@]}"; do
    size=${part%%"("*}
    total=$((total + size))
  done
  echo "$total"
}

# --- Updaters -----------------------------------------------------------------------
# build_updater DIR [CMAKE_ARGS...]: the product's ARM build, tests left out.
build_updater() {
  local dir=$1
  shift
  if [[ ! -f $dir/CMakeCache.txt ]]; then
    cmake --preset arm -B "$dir" -DFWUPDATE_TESTS=OFF "$@" > /dev/null
  fi
  cmake --build "$dir" -j2 > "$dir.log" 2>&1 || { cat "$dir.log"; exit 1; }
}

declare -A updater_of=() table_of=()
for name in "${wanted[@]}"; do
  read -r table _ <<< "${scenario_line[$name]}"
  [[ -n ${updater_of[$table]:-} ]] && continue
  if [[ $table == reference ]]; then
    build_updater "$root/build/board-arm"
    updater_of[$table]=$root/build/board-arm/fwupdate
    table_of[$table]=$root/build/board-arm/image/reference_table.bin
  else
    if [[ -z ${table_entries[$table]:-} ]]; then
      echo "board: no table '$table' in board/scenarios.conf" >&2
      exit 2
    fi
    mkdir -p "$work/tables"
    file=$work/tables/$table.bin
    # shellcheck disable=SC2086  # the entries are separate arguments
    "$tools/board_make_table" "$file.new" ${table_entries[$table]}
    if ! cmp -s "$file.new" "$file"; then
      mv "$file.new" "$file"
    else
      rm "$file.new"
    fi
    build_updater "$root/build/board-arm-$table" -DIMAGE_TABLE="$file"
    updater_of[$table]=$root/build/board-arm-$table/fwupdate
    table_of[$table]=$file
  fi
done
timing "updaters built"

# --- Input disk: scenarios, updaters, old flash contents -------------------------
rm -rf "$run"
mkdir -p "$run/in/bin" "$run/out"
largest=0
for name in "${wanted[@]}"; do
  read -r table erase_kib layout expected_exit <<< "${scenario_line[$name]}"
  bytes=$(layout_bytes "$layout")
  (( bytes > largest )) && largest=$bytes
  cp "${updater_of[$table]}" "$run/in/bin/fwupdate-$table"
  echo "$name bin/fwupdate-$table $((bytes / 1024)) $erase_kib $layout" \
    >> "$run/in/scenarios"
done
"$tools/board_check" pattern "$largest" "$run/in/pattern.bin"

# --- Boot ---------------------------------------------------------------------------
say "booting the board: ${wanted[*]}"
"$board/boot.sh" "$run"
timing "board ran"

# --- Check ----------------------------------------------------------------------------
if (( demo )); then
  echo
  echo "root@board:~# fwupdate"
  cat "$run/out/reference/report"
  echo "root@board:~# echo \$?"
  cat "$run/out/reference/exit"
  echo
fi
failed=()
probe=$(cat "$run/out/nor-probe" 2>/dev/null || true)
if [[ $probe == 0a ]]; then
  say "flash programs like NOR: 0x5a then 0x0f without erase reads 0x0a"
else
  say "flash does not program like NOR: 0x5a then 0x0f read '$probe', not 0a"
  failed+=(nor-probe)
fi
for name in "${wanted[@]}"; do
  read -r table erase_kib layout expected_exit <<< "${scenario_line[$name]}"
  say "scenario $name: table $table, ${erase_kib} KiB erase blocks, $layout"
  if "$tools/board_check" verify "${table_of[$table]}" "$erase_kib" \
       "$layout" "$expected_exit" "$run/out/$name"; then
    say "scenario $name: PASS"
  else
    say "scenario $name: FAIL"
    failed+=("$name")
  fi
done
say "total $(( $(date +%s) - t0 )) s"
if (( ${#failed[@]} )); then
  say "failed: ${failed[*]} (guest files in build/board/run/out/)"
  exit 1
fi
say "all ${#wanted[@]} scenarios pass"
