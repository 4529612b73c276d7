#!/bin/bash
# tools/fwupdate-confirm.sh with a stand-in updater (a sh script that
# prints the plan `--check` would print and the confirmation a run would
# print, and records each call) and a stand-in health check, under every
# shell given (dash and busybox's sh): the health check runs only when
# the check says the running slot is to be confirmed, the updater runs
# only when the health check passes, nothing is ever installed from this
# step, and every outcome is logged with exit status 0.
#   confirm_test.sh SOURCE_DIR SHELL...   (a SHELL may be "busybox sh")
set -euo pipefail
confirm=$1/tools/fwupdate-confirm.sh
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The plans `--check` prints, by name: the updater's own lines.
plan() {
  case $1 in
    confirm) printf '%s\n' "slot b running holds this update" \
      "slot b to be confirmed: environment copy 2 to be written" ;;
    confirmed) printf '%s\n' "slot b running holds this update" \
      "slot b to be confirmed: environment unchanged" ;;
    install) printf '%s\n' "slot a running, slot b to be written" \
      "index:0 /dev/mtd2 0x00000000..0x00000fff: to be written" "boot to be switched to slot b" ;;
    on-trial) printf '%s\n' "slot b is on trial and does not hold this update: confirm it, or go back to slot a; nothing written" ;;
    plain) printf '%s\n' "index:0 /dev/mtd0 0x00000000..0x00000fff: to be written" ;;
  esac
}

# stand_in PLAN CHECK_STATUS RUN_STATUS: the updater at
# "$work/state dir/fwupdate", without the execute bit (as engines store
# it), and the health check at "$work/health check" exiting 0.
stand_in() {
  mkdir -p "$work/state dir"
  plan "$1" > "$work/plan"
  {
    echo '#!/bin/sh'
    echo "echo \"updater \$*\" >> '$work/calls'"
    echo 'echo "image table size:0x00000014"'
    # shellcheck disable=SC2016 # the stand-in's own expansion
    echo 'if [ "${1-}" = --check ]; then'
    echo "  cat '$work/plan'"
    echo "  [ $2 -ne 0 ] || echo 'Check passed: nothing was erased or written.'"
    echo '  echo "fwupdate end!"'
    echo "  exit $2"
    echo 'fi'
    echo 'echo "slot b running holds this update"'
    echo "[ $3 -ne 0 ] || echo 'slot b confirmed: environment copy 2 written'"
    echo "[ $3 -eq 0 ] || echo 'Write failed on /dev/mtd2' >&2"
    echo 'echo "fwupdate end!"'
    echo "exit $3"
  } > "$work/state dir/fwupdate"
  chmod 0600 "$work/state dir/fwupdate"
}
health() {
  printf '#!/bin/sh\necho "health $*" >> "%s/calls"\necho "web server answers"\nexit %s\n' \
    "$work" "$1" > "$work/health check"
  chmod 0755 "$work/health check"
}

for shell in "$@"; do
  read -ra cmd <<< "$shell"
  export FWUPDATE_STATE_DIR="$work/state dir"
  # Each row: what | plan | --check's status | the health check's status |
  # the confirmation run's status | the calls made, in order | the last
  # line of the log (after "fwupdate-confirm: ").
  while IFS='|' read -r what plan check_status health_status run_status calls last; do
    stand_in "$plan" "$check_status" "$run_status"
    health "$health_status"
    rm -f "$work/calls"
    status=0
    "${cmd[@]}" "$confirm" --health-check "$work/health check" > "$work/log" 2> "$work/err" ||
      status=$?
    [[ $status == 0 ]] || fail "$shell: $what: exit status $status: $(cat "$work/log" "$work/err")"
    [[ ! -s $work/err ]] || fail "$shell: $what: standard error: $(cat "$work/err")"
    made=$(tr '\n' ',' < "$work/calls" 2> /dev/null | sed 's/ ,/,/g; s/,$//')
    [[ $made == "$calls" ]] || fail "$shell: $what: calls '$made', not '$calls'"
    [[ $(tail -n 1 "$work/log") == "fwupdate-confirm: $last" ]] ||
      fail "$shell: $what: $(cat "$work/log")"
    if grep -v '^fwupdate-confirm: ' "$work/log"; then fail "$shell: $what: a line without the prefix"; fi
  done << 'END'
on trial, healthy|confirm|0|0|0|updater --check,health,updater|slot b confirmed
on trial, the health check fails|confirm|0|3|0|updater --check,health|health check failed (exit status 3): slot b is not confirmed; U-Boot goes back to the other slot after bootlimit boots
on trial, the confirmation's write fails|confirm|0|0|250|updater --check,health,updater|the confirmation failed (the updater's exit status 250): slot b is still on trial
confirmed already|confirmed|0|0|0|updater --check|the running slot holds the update and is confirmed already: nothing to do
the update not installed (U-Boot went back)|install|0|0|0|updater --check|the running slot is not an update to confirm: nothing to do
another update while on trial|on-trial|255|0|0|updater --check|the running slot is not an update to confirm: nothing to do
a plain table|plain|0|0|0|updater --check|the running slot is not an update to confirm: nothing to do
END

  # What the log holds besides its last line: the check's decision, the
  # health check's output, the updater's report; a refusal named.
  stand_in confirm 0 0
  health 0
  "${cmd[@]}" "$confirm" --health-check="$work/health check" > "$work/log"
  for want in "check: slot b to be confirmed: environment copy 2 to be written" \
              "health check: web server answers" \
              "report: slot b confirmed: environment copy 2 written" "report: fwupdate end!"; do
    grep -qxF "fwupdate-confirm: $want" "$work/log" || fail "$shell: the log lacks '$want': $(cat "$work/log")"
  done
  if grep -q 'check: index:' "$work/log"; then fail "$shell: the plan's pieces logged"; fi
  [[ -x "$work/state dir/fwupdate" ]] || fail "$shell: the updater was not made executable"
  stand_in on-trial 255 0
  "${cmd[@]}" "$confirm" --health-check "$work/health check" > "$work/log"
  grep -qxF "fwupdate-confirm: '$work/state dir/fwupdate --check' ends with exit status 255: slot b is on trial and does not hold this update: confirm it, or go back to slot a; nothing written" \
    "$work/log" || fail "$shell: the refusal: $(cat "$work/log")"

  # The updater given with --updater; none there is nothing to confirm.
  stand_in confirm 0 0
  mv "$work/state dir/fwupdate" "$work/other updater"
  rm -f "$work/calls"
  out=$("${cmd[@]}" "$confirm" --health-check "$work/health check" 2>&1) ||
    fail "$shell: no updater: exit status $?"
  [[ $out == "fwupdate-confirm: no updater at '$work/state dir/fwupdate': nothing to confirm" ]] ||
    fail "$shell: no updater: $out"
  [[ ! -e $work/calls ]] || fail "$shell: no updater: something ran"
  "${cmd[@]}" "$confirm" --updater "$work/other updater" --health-check "$work/health check" \
    > "$work/log"
  [[ $(tail -n 1 "$work/log") == "fwupdate-confirm: slot b confirmed" ]] ||
    fail "$shell: --updater: $(cat "$work/log")"

  # No health check: the slot is not confirmed and the status says the
  # setup is wrong.
  stand_in confirm 0 0
  rm -f "$work/calls"
  for missing in "$work/no check" "$work/plan"; do
    status=0
    "${cmd[@]}" "$confirm" --health-check "$missing" > "$work/log" 2>&1 || status=$?
    [[ $status == 1 ]] || fail "$shell: health check '$missing': status $status"
    grep -qxF "fwupdate-confirm: no health check: '$missing' is not an executable file; slot b is not confirmed" \
      "$work/log" || fail "$shell: health check '$missing': $(cat "$work/log")"
  done
  [[ $(cat "$work/calls") == "updater --check"$'\n'"updater --check" ]] ||
    fail "$shell: without a health check: $(cat "$work/calls")"

  # Usage errors.
  for args in "--frob" "--updater" "--health-check ''" "extra"; do
    eval "set -- $args"
    status=0
    "${cmd[@]}" "$confirm" "$@" > /dev/null 2>&1 || status=$?
    [[ $status == 2 ]] || fail "$shell: arguments $args: status $status"
  done
done
echo "fwupdate-confirm ok"
