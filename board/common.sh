# shellcheck shell=bash
# Sourced by the board's scripts (run.sh, spinor-run.sh, spinor-cut.sh,
# spinor-engine.sh, spinor-jffs2.sh, spinor-swupdate.sh) after they set
# root (the project's folder): the start every one of them makes. Sets board (board/) and work (build/board/), and gives them the
# board's lock (board/lock.sh), the host tools (board/host-tools.sh), the
# parsing of their arguments, their messages and their timing.
board=${root:?}/board
work=$root/build/board
source "$root/board/lock.sh"
source "$root/board/host-tools.sh"

# The board's ARM updaters (build/board-arm*, build/board-update-*) are
# one build each that differ only in their table: through ccache, where
# the machine has it (board/prepare.sh installs it), the first compiles
# the program and the others take its objects. Taken by a build folder
# when it is first configured.
if command -v ccache > /dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_DIR=$work/ccache CCACHE_BASEDIR=$root
fi

# board_args USAGE OPTIONS ARG...: the scenario names among the ARGs in
# wanted, and the options among OPTIONS (words) that the script takes:
# --demo sets demo=1, --updaters updaters_only=1, --sample N sample=N.
# Any other option prints "usage: USAGE" and returns 2.
# shellcheck disable=SC2034 # the sourcing scripts read what they take
board_args() {
  local usage=$1 options=" $2 "
  shift 2
  demo=0 updaters_only=0 sample=0
  wanted=()
  while (( $# )); do
    if [[ $1 == -* && $options != *" $1 "* ]]; then
      echo "usage: $usage" >&2
      return 2
    fi
    case $1 in
      --demo) demo=1 ;;
      --updaters) updaters_only=1 ;;
      --sample) sample=${2:?--sample N}; shift ;;
      *) wanted+=("$1") ;;
    esac
    shift
  done
}

# scenario_stamp UPDATER LINE: what a passed SPI NOR scenario leaves in
# its folder's "passed" (board/spinor-run.sh): the updater's sha256 and the
# scenario's line. board/spinor-cut.sh takes that run's chip as the final
# flash when the stamp is the one of its own updater and line.
scenario_stamp() { printf '%s %s\n' "$(sha256sum < "$1" | cut -d ' ' -f 1)" "$2"; }

# say TEXT: a line of the script's messages, "board: TEXT" (board_prefix
# names another prefix).
say() { printf '%s: %s\n' "${board_prefix:-board}" "$*"; }

# timing WHAT: says WHAT with the seconds since the last timing (or the
# script's start); board_total says the seconds since the start.
board_lap=$SECONDS
timing() {
  say "$1 ($((SECONDS - board_lap)) s)"
  board_lap=$SECONDS
}
board_total() { say "total $SECONDS s"; }

# check WHAT GOT EXPECTED: says what was found, and adds WHAT to the
# caller's problems array when it is not what was expected.
check() {
  if [[ $2 == "$3" ]]; then
    say "$1: $2"
  else
    say "$1: $2, expected $3"
    problems+=("$1")
  fi
}

# board_prepare: the board's packages, kernel, modules and initramfs
# (board/prepare.sh); with --demo quietly, its log shown only if it fails.
board_prepare() {
  if (( ${demo:-0} )); then
    "$board/prepare.sh" > "$work/prepare.log" 2>&1 ||
      { cat "$work/prepare.log"; return 1; }
  else
    "$board/prepare.sh"
  fi
}

# board_spinor_start: what the SPI NOR board's scripts do first: take the
# lock, prepare the board, find the host tools and export them for the
# boots, each step timed.
board_spinor_start() {
  board_lock "$work"
  board_prepare || return
  timing "board prepared"
  board_host_tools "$root" "$work" || return
  board_export_tools
  timing "host tools ready"
}

# board_updaters LOG TABLE...: the updaters of the named tables, built by
# board/run.sh --updaters (its output in LOG, shown if it fails), in the
# associative arrays updater_of, table_of and manifest_of (by table).
# shellcheck disable=SC2034 # the sourcing scripts read them
board_updaters() {
  local log=$1 kind table updater file manifest
  shift
  declare -gA updater_of=() table_of=() manifest_of=()
  "$board/run.sh" --updaters "$@" > "$log" 2>&1 || { cat "$log"; return 1; }
  while read -r kind table updater file manifest; do
    [[ $kind == updater ]] || continue
    updater_of["$table"]=$updater
    table_of["$table"]=$file
    manifest_of["$table"]=$manifest
  done < "$log"
}

# flip_byte FILE OFFSET: the byte at OFFSET inverted, so that the file
# surely changes (writing a fixed value does nothing where the file
# already holds it).
flip_byte() {
  local old
  old=$(od -An -tu1 -j "$2" -N1 "$1" | tr -d ' ')
  [[ -n $old ]] || { echo "board: $1 has no byte at $2" >&2; return 1; }
  printf '%b' "\\0$(printf '%03o' $((255 - old)))" |
    dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

# replace_if_changed NEW FILE: moves NEW over FILE unless they are equal,
# so that an unchanged input does not rebuild an updater.
replace_if_changed() {
  if cmp -s "$1" "$2"; then
    rm "$1"
  else
    mv "$1" "$2"
  fi
}

# What the scripts of the board booted from its flash read after a boot.
# env_of NAME: the variable in U-Boot's environment on the chip, as
# libubootenv reads it through $dir/fw_env.config ("none" when unset);
# env_state: fwslot, upgrade_available and bootcount.
env_of() { fw_printenv -c "${dir:?}/fw_env.config" -n "$1" 2> /dev/null || echo none; }
env_state() { echo "$(env_of fwslot) $(env_of upgrade_available) $(env_of bootcount)"; }
# booted RUN_DIR: the slot Linux booted (fwslot= of the command line the
# guest printed), "-" when the boot ended before.
booted() {
  local s
  s=$(tr -d '\r' < "$1/console.log" | sed -n 's/^board: cmdline .*fwslot=\([ab]\).*/\1/p' | tail -n 1)
  echo "${s:--}"
}
# uboot_boots RUN_DIR: U-Boot's boots, slot and bootcount ("b1 a0").
uboot_boots() {
  tr -d '\r' < "$1/console.log" |
    sed -n 's/^board: booting slot \([ab]\) at .*, bootcount \([0-9]*\).*/\1\2/p' | tr '\n' ' ' |
    sed 's/ $//'
}
