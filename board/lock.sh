# shellcheck shell=bash
# Sourced by the scripts that use build/board/: one board run at a time.
# board_lock DIR takes DIR/.lock on descriptor 9, held until the process
# ends, and marks it held for the scripts this one starts.
board_lock() {
  [[ -n ${BOARD_LOCK_HELD:-} ]] && return 0
  mkdir -p "$1"
  exec 9> "$1/.lock"
  if ! flock -n 9; then
    printf 'board: waiting for another board run to finish\n'
    flock 9
  fi
  export BOARD_LOCK_HELD=1
}
