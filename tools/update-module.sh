#!/bin/sh
# Installs an fwupdate updater for an update engine: the same file is the
# Update Module for Mender and the install script of an SWUpdate image.
#
#   Mender (Update Module protocol v3), installed on the device as
#   /usr/share/mender/modules/v3/fwupdate:
#       fwupdate STATE FILES_DIR
#   SWUpdate (the .swu's "postinstall" script, given the path the image's
#   "files" entry put the updater at; the "shellscript" type works too):
#       fwupdate-install.sh UPDATER
#       fwupdate-install.sh postinst UPDATER
#
# For SWUpdate, an A/B updater's install (its report says "boot switched
# to slot X") writes the slot not running and switches the boot to it;
# the updater is then kept as $FWUPDATE_STATE_DIR/fwupdate and the log
# says that a reboot is needed: at boot, tools/fwupdate-confirm.sh finds
# it there and confirms the new slot when its health check passes. An
# updater that cannot be kept fails the install (status 1): no one would
# confirm the new slot, and U-Boot would go back after bootlimit boots.
#
# It runs the updater once, with no arguments. Its whole report
# (standard output and error) goes to the engine's log line by line as
# it is produced: standard error for Mender (which logs a module's
# standard error), standard output for SWUpdate (which logs a script's
# standard error as errors). $FWUPDATE_STATE_DIR/report (default
# /var/lib/fwupdate) keeps a copy, $FWUPDATE_STATE_DIR/status the exit
# status, and the log then gets one line with the status and its meaning.
# The status file says "started" while the updater runs, so after a power
# cut it says the run did not finish. Before the run, the status file is
# written, synced and read back, and the report file emptied: a state
# folder that cannot hold them (read-only, full, not a folder, either file
# not a regular file) fails the install before the updater runs. A copy
# that cannot be written during the run (the file system filled) costs
# the copy, never the log's report.
# The exit status is the updater's, so every non-zero status fails the
# install. No reboot is needed and there is no rollback: the updater
# resumes by being run again, which is what installing the same update
# again does.
#
# An A/B updater (its --help lists the slots) gets Mender's A/B states
# instead: the install writes the slot not running and switches the boot
# to it; the client reboots (NeedsArtifactReboot: Automatic); the verify
# wants the kernel command line's fwslot= (what U-Boot booted) to name
# the slot written and `fwupdate --check` to say it holds the update; the
# commit wants the same slot (a standalone "mender commit" runs no
# verify) and runs the updater again, the confirmation; a rollback leaves the
# device on the old slot (fw_setenv, then the client's reboot, when the
# new slot runs or the environment still names it). $FWUPDATE_STATE_DIR/
# slots keeps the slot running at the install and the slot written,
# outcome the deployment's end. $FWUPDATE_CMDLINE (default /proc/cmdline),
# $FWUPDATE_PRINTENV and $FWUPDATE_SETENV (fw_printenv, fw_setenv) stand
# in for the device's in tests. docs/delivery.md has the states.
#
# POSIX sh; busybox's sh runs it.
set -u

state_dir=${FWUPDATE_STATE_DIR:-/var/lib/fwupdate}
cmdline=${FWUPDATE_CMDLINE:-/proc/cmdline}
printenv_cmd=${FWUPDATE_PRINTENV:-fw_printenv}
setenv_cmd=${FWUPDATE_SETENV:-fw_setenv}
log=stderr
# What the run in progress is: install, check or confirm.
kind=install

say() {
  echo "fwupdate-module: $*" >&2
}

# to_log: standard input to the engine's log.
to_log() {
  if [ "$log" = stdout ]; then
    cat
  else
    cat >&2
  fi
}

# meaning STATUS: the updater's exit status in words.
meaning() {
  case $1 in
    0)
      case $kind in
        install) echo "every entry was placed" ;;
        check) echo "the check passed; nothing was erased or written" ;;
        confirm) echo "the running slot holds this update" ;;
      esac ;;
    255) echo "/proc/mtd or a device cannot be opened, no partition holds a range, or the table was refused" ;;
    254) echo "memory cannot be allocated, or a device does not answer MEMGETINFO or has an erase size of 0" ;;
    253) echo "a piece is not on an erase-block boundary of its partition" ;;
    252) echo "an erase failed" ;;
    250) echo "a seek or a write failed" ;;
    249) echo "what was written does not read back as written" ;;
    *) echo "not an exit status of the updater" ;;
  esac
}

# run_updater UPDATER [OPTION]: one run, its report and status kept
# (for $kind check and confirm in files named check-report and so on).
# Returns the updater's exit status (1 when it is not run).
run_updater() {
  updater=$1
  shift
  prefix=
  [ "$kind" = install ] || prefix=$kind-
  report=$state_dir/${prefix}report
  status_file=$state_dir/${prefix}status
  if [ ! -f "$updater" ]; then
    say "no updater at '$updater'"
    return 1
  fi
  if ! mkdir -p "$state_dir"; then
    say "cannot write the state folder '$state_dir' (it cannot be made); the updater is not run"
    return 1
  fi
  for f in "$status_file" "$report"; do
    if { [ -L "$f" ] && [ ! -e "$f" ]; } || { [ -e "$f" ] && [ ! -f "$f" ]; }; then
      say "'$f' is not a regular file; the updater is not run"
      return 1
    fi
  done
  # true, not ":": a failed redirection of a special built-in ends the shell.
  if ! true > "$report"; then
    say "cannot write the report in '$state_dir'; the updater is not run"
    return 1
  fi
  if ! echo started > "$status_file" || ! sync "$status_file" ||
     [ "$(cat "$status_file" 2> /dev/null)" != started ]; then
    say "cannot write the run's status in '$state_dir'; the updater is not run"
    return 1
  fi
  # Engines store payloads without the execute bit.
  if ! chmod 0700 "$updater"; then
    say "cannot make '$updater' executable"
    return 1
  fi
  sync
  # The report to the log as it comes (the copy in the report file as
  # well, as far as it can be written); the updater's status through
  # descriptor 3 to the command substitution, the log's descriptor kept
  # as 4.
  exec 4>&1
  status=$({ { "$updater" "$@" < /dev/null 2>&1 3>&- 4>&-; echo "$?" >&3; } |
    { tee -- "$report" | to_log; } 3>&- >&4; } 3>&1)
  exec 4>&-
  if ! echo "$status" > "$status_file" || ! sync "$status_file"; then
    say "cannot write the exit status $status in '$status_file'"
  fi
  sync
  echo "fwupdate-module: exit status $status: $(meaning "$status") (report in $report)" | to_log
  return "$status"
}

# keep_for_boot UPDATER: after an A/B install, the updater kept where
# fwupdate-confirm.sh runs it at boot, and the reboot asked for. Fails
# when it cannot be kept.
keep_for_boot() {
  kept=$state_dir/fwupdate
  slot=$(sed -n 's/^boot switched to slot \([ab]\).*/\1/p' "$state_dir/report" | tail -n 1)
  if [ "$1" != "$kept" ]; then
    if { [ -e "$kept" ] || [ -L "$kept" ]; } && [ ! -f "$kept" ] ||
       ! cp -- "$1" "$kept.new" || ! chmod 0700 "$kept.new" || ! sync "$kept.new" ||
       ! mv -f -- "$kept.new" "$kept"; then
      rm -f -- "$kept.new"
      echo "fwupdate-module: cannot keep the updater as '$kept' for the confirmation at boot; the install fails: slot $slot would not be confirmed" | to_log
      return 1
    fi
    sync
  fi
  echo "fwupdate-module: boot switched to slot $slot: reboot to run it; fwupdate-confirm.sh confirms it at boot with '$kept'" | to_log
}

# is_ab UPDATER: whether UPDATER is an A/B update, by its --help's
# "slots a, b; ..." line. An updater without the --help text takes no
# arguments (and would run the update): it is not asked.
is_ab() {
  [ -f "$1" ] && grep -qF -- "One option at most; -- ends them." "$1" &&
    chmod 0700 "$1" 2> /dev/null &&
    "$1" --help < /dev/null 2> /dev/null | grep -q "^slots a, b; "
}

# booted: the slot the kernel command line's fwslot= words name (what
# U-Boot booted), "?" for none or both; the whole line goes to the log.
booted() {
  line=$(cat "$cmdline" 2> /dev/null)
  words=$(printf '%s\n' "$line" | tr -s '[:blank:]' '\n' | grep "^fwslot=" | sort -u)
  say "the kernel command line ($cmdline): $line"
  case $words in
    fwslot=a | fwslot=b) echo "${words#fwslot=}" ;;
    *) echo "?" ;;
  esac
}

# read_slots: $old and $new from the install's record.
read_slots() {
  old=
  new=
  read -r old new < "$state_dir/slots" 2> /dev/null
  case $old$new in
    aa | ab | ba | bb) return 0 ;;
  esac
  say "no record of the install's slots in '$state_dir/slots'"
  return 1
}

# outcome WORDS: the deployment's end, kept in $state_dir/outcome and
# said in the log.
outcome() {
  say "$*"
  { mkdir -p "$state_dir" && echo "$*" > "$state_dir/outcome"; } || say "cannot write '$state_dir/outcome'"
}

# set_back: the boot back to slot $old with fw_setenv.
set_back() {
  say "the boot set back to slot $old: $setenv_cmd fwslot $old upgrade_available 0 bootcount 0"
  out=$("$setenv_cmd" fwslot "$old" upgrade_available 0 bootcount 0 2>&1)
  st=$?
  [ -z "$out" ] || echo "$out" | to_log
  if [ "$st" -ne 0 ]; then
    say "$setenv_cmd exit status $st: the boot was not set back to slot $old"
    return 1
  fi
  say "slot $old boots after the rollback's reboot"
}

# ab_state STATE UPDATER: one state of an A/B update.
ab_state() {
  case $1 in
    NeedsArtifactReboot) echo "Automatic" ;;
    SupportsRollback) echo "Yes" ;;
    ArtifactInstall)
      # The record is in place before the first erase: a power cut
      # during the run leaves the rollback what it needs.
      running=$(booted)
      rm -f "$state_dir/slots"
      if [ "$running" != "?" ]; then
        written=a
        [ "$running" = b ] || written=b
        if ! mkdir -p "$state_dir" || ! echo "$running $written" > "$state_dir/slots" ||
           ! sync "$state_dir/slots"; then
          say "cannot record the slots in '$state_dir/slots'; the updater is not run"
          return 1
        fi
      fi
      run_updater "$2"
      status=$?
      # The running slot held the update: the run confirmed it, and it
      # is the slot the reboot must bring back.
      if [ "$running" != "?" ] &&
         grep -qxF "slot $running running holds this update" "$state_dir/report" 2> /dev/null &&
         { ! echo "$running $running" > "$state_dir/slots" || ! sync "$state_dir/slots"; }; then
        say "cannot record the slots in '$state_dir/slots'"
        [ "$status" -ne 0 ] || status=1
      fi
      return "$status" ;;
    ArtifactVerifyReboot)
      read_slots || return 1
      running=$(booted)
      if [ "$running" != "$new" ]; then
        say "slot $running running, not slot $new that the install wrote: U-Boot did not boot it or fell back"
        return 1
      fi
      kind=check
      run_updater "$2" --check || return $?
      if ! grep -qxF "slot $new running holds this update" "$state_dir/check-report"; then
        say "the check does not say that slot $new holds this update"
        return 1
      fi ;;
    ArtifactCommit)
      read_slots || return 1
      # Mender's standalone commit ("mender commit") comes without
      # ArtifactVerifyReboot: the running slot is checked here as well,
      # so that a commit on the old slot (U-Boot fell back, or no reboot
      # yet) runs no update, which would write the other slot again.
      running=$(booted)
      if [ "$running" != "$new" ]; then
        say "slot $running running, not slot $new that the install wrote: U-Boot did not boot it or fell back"
        return 1
      fi
      kind=confirm
      run_updater "$2" || return $?
      if ! grep -q "^slot $new confirmed: " "$state_dir/confirm-report"; then
        say "the updater did not confirm slot $new"
        return 1
      fi
      outcome "slot $new confirmed" ;;
    ArtifactRollback)
      running=$(booted)
      read_slots || return 0
      if [ "$running" = "$old" ]; then
        # U-Boot fell back, or the new slot never booted: the switch
        # may still be pending.
        named=$("$printenv_cmd" -n fwslot 2> /dev/null)
        if [ "$named" = "$old" ]; then
          say "slot $old running and the environment names it: nothing to set back"
          return 0
        fi
        say "slot $old running, the environment names slot '${named:-?}'"
      fi
      set_back || return 1 ;;
    ArtifactVerifyRollbackReboot)
      read_slots || return 1
      running=$(booted)
      if [ "$running" != "$old" ]; then
        say "slot $running running after the rollback, not slot $old"
        return 1
      fi
      outcome "rolled back: slot $old running" ;;
    ArtifactFailure)
      running=$(booted)
      outcome "the deployment failed: slot $running running" ;;
  esac
  return 0
}

# mender STATE FILES_DIR: one state of the Update Module protocol v3.
# Unknown states succeed doing nothing, as the protocol asks.
mender() {
  if is_ab "$2/files/fwupdate"; then
    ab_state "$1" "$2/files/fwupdate"
    return $?
  fi
  case $1 in
    NeedsArtifactReboot | SupportsRollback) echo "No" ;;
    ArtifactInstall) run_updater "$2/files/fwupdate" ;;
    *) return 0 ;;
  esac
}

usage() {
  echo "usage: fwupdate STATE FILES_DIR (Mender) | fwupdate-install.sh [postinst] UPDATER (SWUpdate)" >&2
}

# The project's version, as CMakeLists.txt's project() line gives it (the
# device has no copy of the project; tools/script_args_test.sh checks
# that the two agree).
version=0.9.0

case ${1-} in
  --help | -h)
    usage 2>&1
    cat << 'END'
Runs an fwupdate updater once for Mender (as the Update Module fwupdate,
given STATE and FILES_DIR) or SWUpdate (as the .swu's install script,
given the updater's path); keeps its report and exit status in
$FWUPDATE_STATE_DIR (default /var/lib/fwupdate) and exits with its status.
For an A/B updater (its --help lists the slots) it also answers Mender's
reboot, verify, commit and rollback states (docs/delivery.md).
  --help, -h   print this help
  --version    print the version
  --           ends the options (an UPDATER whose name starts with -)
Exit status: the updater's; 1 when it is not run; 2 usage error.
END
    exit 0 ;;
  --version)
    echo "update-module.sh $version"
    exit 0 ;;
  --) shift ;;
  -?*)
    say "unknown option '$1'; see update-module.sh --help"
    exit 2 ;;
esac

# A Mender state always comes with its files folder.
if [ $# -eq 2 ] && [ "$1" != postinst ] && [ -d "$2" ]; then
  mender "$1" "$2"
  exit $?
fi
case ${1-} in
  preinst | postfailure) exit 0 ;;
  postinst) shift ;;
esac
if [ $# -ne 1 ] || [ -z "$1" ]; then
  usage
  exit 2
fi
log=stdout
run_updater "$1"
status=$?
if [ "$status" -eq 0 ] && grep -q '^boot switched to slot [ab]' "$state_dir/report"; then
  keep_for_boot "$1" || status=1
fi
# The .swu puts the updater there for this run only (tools/wrap-update.sh).
if [ "$1" = /tmp/fwupdate-swu ]; then
  rm -f "$1"
fi
exit "$status"
