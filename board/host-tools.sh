# shellcheck shell=bash
# Sourced by the scripts that check the board's flash on the host (the
# boards' runs and the benchmarks). board_host_tools ROOT WORK sets
# board_check, chip_trace (built with board_check) and fwpack (fwpreview
# is built beside it, for tools/wrap-update.sh): BOARD_TOOLS
# may name a directory holding board_check and chip_trace already built and
# BOARD_FWPACK the fwpack beside it; without them all are built in
# WORK/host (host preset, board tools on).
board_host_tools() {
  local root=$1 work=$2
  if [[ -n ${BOARD_TOOLS:-} ]]; then
    board_check=$BOARD_TOOLS/board_check
    fwpack=${BOARD_FWPACK:-$(dirname "$BOARD_TOOLS")/tools/fwpack}
  else
    local host=$work/host
    if [[ ! -f $host/CMakeCache.txt ]]; then
      cmake --preset host -S "$root" -B "$host" -DFWUPDATE_BOARD=ON \
        > "$work/host.log" 2>&1 || { cat "$work/host.log"; return 1; }
    fi
    cmake --build "$host" -j2 --target board_check fwpack fwpreview \
      > "$work/host.log" 2>&1 || { cat "$work/host.log"; return 1; }
    board_check=$host/board/board_check
    fwpack=${BOARD_FWPACK:-$host/tools/fwpack}
  fi
  chip_trace=$(dirname "$board_check")/chip_trace
  local tool
  for tool in "$board_check" "$chip_trace" "$fwpack"; do
    if [[ ! -x $tool ]]; then
      echo "board: no $tool (build the host preset with -DFWUPDATE_BOARD=ON)" >&2
      return 2
    fi
  done
}

# board_export_tools: BOARD_TOOLS and BOARD_FWPACK from what
# board_host_tools found, for the scripts this one starts (the SPI NOR
# boots find chip_trace by BOARD_TOOLS).
board_export_tools() {
  BOARD_TOOLS=$(dirname "$chip_trace") BOARD_FWPACK=$fwpack
  export BOARD_TOOLS BOARD_FWPACK
}

# chip_field FILE NAME: a number of chip_trace's line in FILE (the chip's
# count of erases, bytes programmed, ..., or where a cut fell).
chip_field() {
  sed -n "s/.* $2 \([^ ]*\).*/\1/p; s/^$2 \([^ ]*\).*/\1/p" "$1" | head -n 1
}
