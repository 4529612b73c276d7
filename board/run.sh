#!/bin/bash
# Runs the updater on the emulated ARM board and checks the flash on the
# host.
#
#   board/run.sh [--demo] [SCENARIO...]
#   board/run.sh --updaters TABLE...
#
# Without names, every scenario of board/scenarios.conf runs, all in one
# boot. --demo runs the reference scenario and shows the updater's report
# as the operator sees it, then the check per partition.
#
# Exit status 0 when every scenario's report, exit status and flash match
# what its table and layout call for, and, for a table made from a
# manifest, the manifest's files are at its addresses. Work files:
# build/board/, updaters: build/board-arm*, build/board-update-*.
# BOARD_TOOLS may name a directory holding board_check already built and
# BOARD_FWPACK the fwpack beside it; without them both are built in
# build/board/host.
# --updaters only builds the updaters of the named tables and prints a
# line "updater TABLE UPDATER TABLE_FILE [MANIFEST]" for each: the SPI
# NOR board (board/spinor-run.sh) takes its updaters from here.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/board/common.sh"
run=$work/run
board_args "board/run.sh [--demo] [SCENARIO...]" "--demo --updaters" "$@" ||
  exit $?
if (( demo )) && (( ${#wanted[@]} == 0 )); then
  wanted=(reference)
fi

# One board run at a time: runs share build/board/.
board_lock "$work"

# --- Board: packages, kernel, modules, initramfs ---------------------------------
if (( demo || ! updaters_only )); then
  board_prepare || exit $?
fi
timing "board prepared"

# --- Host tools -------------------------------------------------------------------
board_host_tools "$root" "$work" || exit $?
timing "host tools ready"

# --- Scenarios ----------------------------------------------------------------------
declare -A table_line=() scenario_line=()
scenario_names=()
while read -r kind name rest; do
  case $kind in
    ''|'#'*|spinor|spinor-cut) ;;  # the SPI NOR board's (spinor-run.sh)
    table|update) table_line[$name]="$kind $rest" ;;
    scenario) scenario_line[$name]=$rest; scenario_names+=("$name") ;;
    *) echo "board: scenarios.conf: unknown line '$kind $name'" >&2; exit 2 ;;
  esac
done < "$board/scenarios.conf"
if (( ${#wanted[@]} == 0 )); then
  wanted=("${scenario_names[@]}")
fi
tables=()
if (( updaters_only )); then
  tables=("${wanted[@]}")
  wanted=()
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
  # Configured again when given settings, so that a changed table path
  # takes effect.
  if [[ ! -f $dir/CMakeCache.txt ]] || (( $# )); then
    cmake --preset arm -S "$root" -B "$dir" -DFWUPDATE_TESTS=OFF "$@" > /dev/null
  fi
  cmake --build "$dir" -j2 > "$dir.log" 2>&1 || { cat "$dir.log"; exit 1; }
}

# make_table NAME MANIFEST [FILE:SIZE...] [fwpack:ARG...] [proc-mtd:FILE]:
# packs the manifest with fwpack (given the ARGs; proc-mtd:FILE binds the
# sealed table to FILE, a path in the source tree) and builds an updater
# carrying it. With FILE:SIZE words the manifest is copied to
# build/board/tables/NAME/ and its files are generated there. The
# MANIFEST @reference is the reference table unpacked into a manifest
# (board_check unpack).
make_table() {
  local name=$1 manifest=$root/$2 dir=$work/tables/$1 word seed=0
  local files=() pack_args=()
  shift 2
  for word in "$@"; do
    if [[ $word == fwpack:* ]]; then
      pack_args+=("${word#fwpack:}")
    elif [[ $word == proc-mtd:* ]]; then
      pack_args+=(--proc-mtd "$root/${word#proc-mtd:}")
    else
      files+=("$word")
    fi
  done
  mkdir -p "$dir"
  if [[ $manifest == "$root/@reference" ]]; then
    build_updater "$root/build/board-arm"
    "$board_check" unpack "$root/build/board-arm/image/reference_table.bin" \
      "$dir/$name.manifest" > /dev/null
    manifest=$dir/$name.manifest
  elif (( ${#files[@]} )); then
    cp "$manifest" "$dir/manifest.new"
    replace_if_changed "$dir/manifest.new" "$dir/$name.manifest"
    manifest=$dir/$name.manifest
    for word in "${files[@]}"; do
      seed=$((seed + 1))
      "$board_check" noise "${word#*:}" "$seed" "$dir/${word%%:*}"
    done
  fi
  "$fwpack" "${pack_args[@]}" "$manifest" "$dir/$name.bin.new" > /dev/null
  replace_if_changed "$dir/$name.bin.new" "$dir/$name.bin"
  build_updater "$root/build/board-arm-$name" -DIMAGE_TABLE="$dir/$name.bin"
  updater_of[$name]=$root/build/board-arm-$name/fwupdate
  table_of[$name]=$dir/$name.bin
  manifest_of[$name]=$manifest
}

# make_update NAME MANIFEST [ERASE_SIZE] [proc-mtd:FILE]: the updater as a
# user builds it, with tools/build-update.sh (--erase-size ERASE_SIZE,
# --proc-mtd FILE, a path in the source tree), in build/board-update-NAME.
make_update() {
  local name=$1 manifest=$root/$2 out=$root/build/board-update-$1 updater
  local args=() word
  for word in "${@:3}"; do
    if [[ $word == proc-mtd:* ]]; then
      args+=(--proc-mtd "$root/${word#proc-mtd:}")
    else
      args+=(--erase-size "$word")
    fi
  done
  # The host tools are this run's own (build-update.sh's build of them
  # is its test's, tools/build_update_test.sh).
  if ! FWUPDATE_HOST_TOOLS=$(dirname "$fwpack") \
       "$root/tools/build-update.sh" "${args[@]}" "$manifest" "$out" \
         > "$out.log" 2>&1; then
    cat "$out.log"
    exit 1
  fi
  updater=$(tail -n 1 "$out.log")
  updater_of[$name]=$updater
  table_of[$name]=$out/image-table.bin
  manifest_of[$name]=$manifest
}

declare -A updater_of=() table_of=() manifest_of=()
for name in "${wanted[@]}"; do
  read -r table _ <<< "${scenario_line[$name]}"
  tables+=("$table")
done
for table in "${tables[@]}"; do
  [[ -n ${updater_of[$table]:-} ]] && continue
  if [[ $table == reference ]]; then
    build_updater "$root/build/board-arm"
    updater_of[$table]=$root/build/board-arm/fwupdate
    table_of[$table]=$root/build/board-arm/image/reference_table.bin
  elif [[ -n ${table_line[$table]:-} ]]; then
    read -ra words <<< "${table_line[$table]}"
    "make_${words[0]}" "$table" "${words[@]:1}"
  else
    echo "board: no table '$table' in board/scenarios.conf" >&2
    exit 2
  fi
done
timing "updaters built"
if (( updaters_only )); then
  for table in "${tables[@]}"; do
    echo "updater $table ${updater_of[$table]} ${table_of[$table]} ${manifest_of[$table]:-}"
  done
  exit 0
fi

# --- Input disk: scenarios, updaters, old flash contents -------------------------
rm -rf "$run"
mkdir -p "$run/in/bin" "$run/out"
largest=0
for name in "${wanted[@]}"; do
  read -r table erase_kib layout _ <<< "${scenario_line[$name]}"
  bytes=$(layout_bytes "$layout")
  (( bytes > largest )) && largest=$bytes
  cp "${updater_of[$table]}" "$run/in/bin/fwupdate-$table"
  echo "$name bin/fwupdate-$table $((bytes / 1024)) $erase_kib $layout" \
    >> "$run/in/scenarios"
done
"$board_check" pattern "$largest" "$run/in/pattern.bin"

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
  read -r table erase_kib layout expected_exit proc_mtd \
    <<< "${scenario_line[$name]}"
  say "scenario $name: table $table, ${erase_kib} KiB erase blocks, $layout"
  pass=1
  "$board_check" verify "${table_of[$table]}" "$erase_kib" "$layout" \
    "$expected_exit" "$run/out/$name" || pass=0
  # The manifest itself, without the packed table: its files at its
  # addresses, its erase ranges blank.
  if [[ -n ${manifest_of[$table]:-} && $expected_exit == 0 ]]; then
    manifest=${manifest_of[$table]#"$root"/}
    say "scenario $name: the flash against $manifest"
    (cd "$root" && "$board_check" placed "$manifest" "$layout" \
       "$run/out/$name") || pass=0
  fi
  if [[ -n $proc_mtd ]]; then
    if cmp -s "$root/$proc_mtd" "$run/out/$name/proc_mtd"; then
      echo "  /proc/mtd is $proc_mtd byte for byte"
    else
      echo "  /proc/mtd DIFFERS from $proc_mtd:"
      diff "$root/$proc_mtd" "$run/out/$name/proc_mtd" | sed 's/^/    /' || true
      pass=0
    fi
  fi
  if (( pass )); then
    say "scenario $name: PASS"
  else
    say "scenario $name: FAIL"
    failed+=("$name")
  fi
done
board_total
if (( ${#failed[@]} )); then
  say "failed: ${failed[*]} (guest files in build/board/run/out/)"
  exit 1
fi
say "all ${#wanted[@]} scenarios pass"
