#!/bin/sh
# Confirms the running slot of an A/B update at boot, when the update is
# running and the integrator's health check passes: the confirmation for
# a device without an update engine that runs it (or with the .swu, whose
# install leaves the updater for this step).
#
#   fwupdate-confirm.sh [--updater UPDATER] [--health-check PROGRAM]
#
# UPDATER (default $FWUPDATE_STATE_DIR/fwupdate, $FWUPDATE_STATE_DIR
# being /var/lib/fwupdate unless set: where tools/update-module.sh keeps
# an A/B updater) is asked first with `UPDATER --check`, which writes
# nothing. Only when its plan says the running slot holds the update and
# is to be confirmed ("slot X to be confirmed: environment copy N to be
# written") is the health check run: PROGRAM (default
# /etc/fwupdate/health-check), an executable run with no arguments, whose
# exit status 0 means the new release works. When it passes, the updater
# is run once with no arguments: run from the slot it wrote, it writes
# the confirmation and nothing else. When it fails, nothing is written:
# the slot stays on trial and U-Boot goes back to the other slot after
# bootlimit boots.
#
# Every step is logged on standard output, one line each, starting
# "fwupdate-confirm: ", with the check's decision lines, the health
# check's output and the updater's report. Exit status 0 in every case the script could do
# its work (nothing to confirm, a failed health check, a failed
# confirmation: the log says which); 1 when the health check named is not
# an executable file; 2 for a usage error.
#
# POSIX sh; busybox's sh runs it.
set -u

say() {
  echo "fwupdate-confirm: $*"
}

usage() {
  echo "usage: fwupdate-confirm.sh [--updater UPDATER] [--health-check PROGRAM]" >&2
}

# The project's version, as CMakeLists.txt's project() line gives it
# (tools/script_args_test.sh checks that the two agree).
version=0.9.0

updater=${FWUPDATE_STATE_DIR:-/var/lib/fwupdate}/fwupdate
check=/etc/fwupdate/health-check
while [ $# -gt 0 ]; do
  case $1 in
    --help | -h)
      usage 2>&1
      cat << 'END'
Confirms the running A/B slot at boot: when `UPDATER --check` says the
running slot holds the update and is to be confirmed, runs the health
check and, when it passes, the updater (the confirmation).
  --updater UPDATER       the updater (default
                          $FWUPDATE_STATE_DIR/fwupdate, /var/lib/fwupdate)
  --health-check PROGRAM  run with no arguments, 0 when healthy (default
                          /etc/fwupdate/health-check)
  --help, -h              print this help
  --version               print the version
Exit status: 0 when it could do its work (the log says what it did);
1 when the health check is not an executable file; 2 usage error.
END
      exit 0 ;;
    --version)
      echo "fwupdate-confirm.sh $version"
      exit 0 ;;
    --updater=* | --health-check=*)
      opt=${1%%=*}
      value=${1#*=}
      shift
      set -- "$opt" "$value" "$@" ;;
    --updater | --health-check)
      if [ $# -lt 2 ] || [ -z "$2" ]; then
        usage
        exit 2
      fi
      if [ "$1" = --updater ]; then updater=$2; else check=$2; fi
      shift 2 ;;
    *)
      say "unknown option '$1'; see fwupdate-confirm.sh --help" >&2
      exit 2 ;;
  esac
done

if [ ! -f "$updater" ]; then
  say "no updater at '$updater': nothing to confirm"
  exit 0
fi
# Engines store payloads without the execute bit.
if [ ! -x "$updater" ] && ! chmod 0700 "$updater"; then
  say "cannot make '$updater' executable: nothing confirmed"
  exit 0
fi

# The plan, nothing written. Its decision lines are logged.
plan=$("$updater" --check < /dev/null 2>&1)
status=$?
printf '%s\n' "$plan" | sed -n -e 's/^slot [ab] /fwupdate-confirm: check: &/p' \
  -e 's/^boot /fwupdate-confirm: check: &/p'
slot=$(printf '%s\n' "$plan" |
  sed -n 's/^slot \([ab]\) to be confirmed: environment copy [12] to be written$/\1/p')
if [ "$status" -ne 0 ] || [ -z "$slot" ]; then
  if [ "$status" -ne 0 ]; then
    # The refusal: the last line before the run's end.
    line=$(printf '%s\n' "$plan" | grep -v '^fwupdate end!$' | tail -n 1)
    say "'$updater --check' ends with exit status $status: $line"
  fi
  if printf '%s\n' "$plan" | grep -q '^slot [ab] to be confirmed: environment unchanged$'; then
    say "the running slot holds the update and is confirmed already: nothing to do"
  else
    say "the running slot is not an update to confirm: nothing to do"
  fi
  exit 0
fi

if [ ! -f "$check" ] || [ ! -x "$check" ]; then
  say "no health check: '$check' is not an executable file; slot $slot is not confirmed"
  exit 1
fi
say "slot $slot runs the update on trial: health check '$check'"
out=$("$check" < /dev/null 2>&1)
status=$?
[ -z "$out" ] || printf '%s\n' "$out" | sed 's/^/fwupdate-confirm: health check: /'
if [ "$status" -ne 0 ]; then
  say "health check failed (exit status $status): slot $slot is not confirmed; U-Boot goes back to the other slot after bootlimit boots"
  exit 0
fi
say "health check passed: confirming slot $slot"
report=$("$updater" < /dev/null 2>&1)
status=$?
printf '%s\n' "$report" | sed 's/^/fwupdate-confirm: report: /'
if [ "$status" -eq 0 ] && printf '%s\n' "$report" | grep -q "^slot $slot confirmed: "; then
  say "slot $slot confirmed"
else
  say "the confirmation failed (the updater's exit status $status): slot $slot is still on trial"
fi
exit 0
