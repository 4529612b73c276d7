# shellcheck shell=bash
# Sourced by the scripts that use build/board/: one board run at a time
# prepares and builds there. board_lock DIR takes DIR/.lock on descriptor
# 9, held until the process ends or board_unlock, and marks it held for
# the scripts this one starts.
board_lock() {
  [[ -n ${BOARD_LOCK_HELD:-} ]] && return 0
  mkdir -p "$1"
  exec 9> "$1/.lock"
  if ! flock -n 9; then
    printf 'board: waiting for another board run to finish\n'
    flock 9
  fi
  export BOARD_LOCK_HELD=$$
}

# board_unlock: gives the lock up before the boots of a script whose
# boots read only its own folder and what the lock's holder built before:
# another board run may then prepare and build while they go on. Only the
# script that took the lock gives it up (a script it started keeps it).
board_unlock() {
  [[ ${BOARD_LOCK_HELD:-} == "$$" ]] || return 0
  flock -u 9
  exec 9>&-
  unset BOARD_LOCK_HELD
}
