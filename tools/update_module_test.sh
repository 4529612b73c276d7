#!/bin/bash
# tools/update-module.sh with stand-in updaters (sh scripts that print a
# report and exit with a chosen status), under every shell given (dash
# and busybox's sh): the Mender states it answers, the install's report
# and status kept on the device and sent to the engine's log, every
# non-zero status failing the install with the updater's own status, the
# status "started" while the updater runs; the SWUpdate calls.
#   update_module_test.sh SOURCE_DIR SHELL...   (a SHELL may be "busybox sh")
set -euo pipefail
module=$1/tools/update-module.sh
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# stand_in DIR STATUS: an updater that prints a report (on both outputs)
# and what the status file says while it runs, then exits with STATUS.
# With TEST_LOG set it also says whether its first line had reached that
# file (the engine's log) before it ended. It touches $work/ran.
# Engines store the payload without the execute bit.
stand_in() {
  mkdir -p "$1"
  cat > "$1/fwupdate" << EOF
#!/bin/sh
: > "$work/ran"
echo "image table size:0x00000014"
echo "index:0"
echo "an error line" >&2
echo "status while running: \$(cat "\$FWUPDATE_STATE_DIR/status")"
if [ -n "\${TEST_LOG-}" ]; then
  i=0
  until grep -q "^image table size" "\$TEST_LOG" || [ \$i -eq 50 ]; do
    sleep 0.1
    i=\$((i + 1))
  done
  [ \$i -lt 50 ] && echo "the log had the report while it ran"
fi
echo "fwupdate end!"
exit $2
EOF
  chmod 0600 "$1/fwupdate"
}

# ab_stand_in DIR: an A/B updater. Its --help lists the slots; it reads
# the running slot from $FWUPDATE_CMDLINE, U-Boot's environment from
# $FAKE_AB/env (the lines fwslot=X and upgrade_available=N, as the fake
# fw_setenv writes them) and the slot that holds its update from
# $FAKE_AB/held. A run writes the other slot and switches the boot, or
# confirms the running slot when it holds the update; --check says
# which. FAKE_CONFIRM=fail makes the confirmation fail (249), =silent
# end with 0 without confirming; FAKE_CHECK=fail makes --check refuse.
ab_stand_in() {
  mkdir -p "$1"
  cat > "$1/fwupdate" << 'EOF'
#!/bin/sh
running=$(tr ' ' '\n' < "$FWUPDATE_CMDLINE" | sed -n 's/^fwslot=//p')
other=a
[ "$running" = b ] || other=b
held=$(cat "$FAKE_AB/held")
echo "image table size:0x00000028"
case ${1-} in
  --help)
    echo "slots a, b; environment copies 0x00000000, 0x00010000 of 0x00002000 bytes, flags counter"
    echo "index:0 0x00100000..0x001fffff size:0x00100000 slot a"
    echo "index:20 0x00200000..0x002fffff size:0x00100000 slot b"
    echo "One option at most; -- ends them. No option: update the flash."
    exit 0 ;;
  --check)
    if [ "${FAKE_CHECK-}" = fail ]; then
      echo "Image table refused: the slot record does not fit this device."
      echo "fwupdate end!"
      exit 255
    fi
    if [ "$held" = "$running" ]; then
      echo "slot $running running holds this update"
      echo "slot $running to be confirmed: environment copy 1 to be written"
    else
      echo "slot $running running, slot $other to be written"
    fi
    echo "Check passed: nothing was erased or written."
    echo "fwupdate end!"
    exit 0 ;;
esac
if [ "$held" = "$running" ]; then
  echo "slot $running running holds this update"
  case ${FAKE_CONFIRM-} in
    fail)
      echo "verify error at 0x00000000 on /dev/mtd1"
      echo "fwupdate end!"
      exit 249 ;;
    silent) ;;
    *)
      printf 'fwslot=%s\nupgrade_available=0\n' "$running" > "$FAKE_AB/env"
      echo "slot $running confirmed: environment copy 1 written" ;;
  esac
else
  echo "slot $running running, slot $other to be written"
  echo "slots recorded while running: $(cat "$FWUPDATE_STATE_DIR/slots")"
  echo "index:20"
  echo "$other" > "$FAKE_AB/held"
  printf 'fwslot=%s\nupgrade_available=1\n' "$other" > "$FAKE_AB/env"
  echo "boot switched to slot $other: environment copy 2 written"
fi
echo "fwupdate end!"
EOF
  chmod 0600 "$1/fwupdate"
}

# not_run WHAT MESSAGE: the last install failed with status 1 and
# MESSAGE in the log (a line of its own, after "fwupdate-module: ")
# before the updater ran.
not_run() {
  [[ $status == 1 ]] || fail "$shell: $1: status $status: $(cat "$work/log")"
  grep -qxF "fwupdate-module: $2" "$work/log" || fail "$shell: $1: $(cat "$work/log")"
  [[ ! -e $work/ran ]] || fail "$shell: $1: the updater ran"
}

# in_namespace SCRIPT ARG...: bash SCRIPT with ARGs as root of a user and
# mount namespace of its own (mounts made there vanish with it); exit
# status 77 when the system allows no such namespace.
in_namespace() {
  unshare --user --map-root-user --mount --propagation private true 2> /dev/null || return 77
  unshare --user --map-root-user --mount --propagation private bash -c "$@"
}

# U-Boot's environment tools on the A/B device: fw_printenv -n NAME
# from $FAKE_AB/env; fw_setenv NAME VALUE... records its arguments in
# $FAKE_AB/setenv and writes fwslot and upgrade_available.
mkdir -p "$work/bin"
cat > "$work/bin/fw_printenv" << 'EOF'
#!/bin/sh
[ "$1" = -n ] && sed -n "s/^$2=//p" "$FAKE_AB/env"
EOF
cat > "$work/bin/fw_setenv" << 'EOF'
#!/bin/sh
echo "$*" > "$FAKE_AB/setenv"
printf 'fwslot=%s\nupgrade_available=%s\n' "$2" "$4" > "$FAKE_AB/env"
EOF
chmod 0755 "$work/bin/fw_printenv" "$work/bin/fw_setenv"

for shell in "$@"; do
  read -ra cmd <<< "$shell"
  run() { "${cmd[@]}" "$module" "$@"; }
  state="$work/$shell state"
  export FWUPDATE_STATE_DIR="$state/var lib fwupdate"
  files="$work/$shell payload"

  # The queries: no reboot, no rollback; other states do nothing.
  [[ $(run NeedsArtifactReboot "$work") == No ]] || fail "$shell: NeedsArtifactReboot"
  [[ $(run SupportsRollback "$work") == No ]] || fail "$shell: SupportsRollback"
  for s in Download ArtifactCommit ArtifactFailure Cleanup ProvidePayloadFileSizes SomeNewState; do
    out=$(run "$s" "$work" 2>&1) || fail "$shell: $s fails"
    [[ -z $out ]] || fail "$shell: $s prints '$out'"
  done
  [[ ! -e $state ]] || fail "$shell: a query wrote the state"

  # Installs: the module's status is the updater's, the report in the
  # log as it is produced.
  for want in 0 253 249 1; do
    stand_in "$files/files" "$want"
    status=0
    TEST_LOG=$work/log run ArtifactInstall "$files" 2> "$work/log" > "$work/stdout" || status=$?
    [[ $status == "$want" ]] || fail "$shell: updater exits $want, module $status"
    [[ $(cat "$FWUPDATE_STATE_DIR/status") == "$want" ]] || fail "$shell: status file"
    report=$FWUPDATE_STATE_DIR/report
    for l in "an error line" "fwupdate end!"; do
      grep -qx "$l" "$report" || fail "$shell: the report is not whole: $(cat "$report")"
    done
    grep -qx "status while running: started" "$report" ||
      fail "$shell: the status file did not say 'started' during the run"
    grep -qx "the log had the report while it ran" "$report" ||
      fail "$shell: the report reached the log only after the run"
    [[ ! -s $work/stdout ]] || fail "$shell: ArtifactInstall wrote to standard output"
    head -n 6 "$work/log" | cmp - "$report" || fail "$shell: the log does not hold the report"
  done

  # Each status's meaning, in the log's last line.
  while IFS='|' read -r want meaning; do
    stand_in "$files/files" "$want"
    status=0
    run ArtifactInstall "$files" 2> "$work/log" || status=$?
    [[ $status == "$want" ]] || fail "$shell: updater exits $want, module $status"
    line="fwupdate-module: exit status $want: $meaning (report in $FWUPDATE_STATE_DIR/report)"
    [[ $(tail -n 1 "$work/log") == "$line" ]] || fail "$shell: $want: $(tail -n 1 "$work/log")"
  done << 'END'
0|every entry was placed
255|/proc/mtd or a device cannot be opened, no partition holds a range, or the table was refused
254|memory cannot be allocated, or a device does not answer MEMGETINFO or has an erase size of 0
253|a piece is not on an erase-block boundary of its partition
252|an erase failed
251|not an exit status of the updater
250|a seek or a write failed
249|what was written does not read back as written
1|not an exit status of the updater
END

  # A state folder that cannot hold the run's record: the install fails
  # before the updater runs, the status file is not left at "started".
  # The report's path a folder:
  rm -f "$work/ran"
  rm -rf "$FWUPDATE_STATE_DIR/report"
  mkdir "$FWUPDATE_STATE_DIR/report"
  echo 0 > "$FWUPDATE_STATE_DIR/status"
  status=0
  run ArtifactInstall "$files" 2> "$work/log" || status=$?
  not_run "the report a folder" \
    "'$FWUPDATE_STATE_DIR/report' is not a regular file; the updater is not run"
  [[ $(cat "$FWUPDATE_STATE_DIR/status") == 0 ]] || fail "$shell: the report a folder: status file"
  rmdir "$FWUPDATE_STATE_DIR/report"
  # A read-only folder whose status file can still be written (a file
  # mounted over it); the mounts in a namespace of their own.
  ro=$work/read-only
  rm -rf "$ro" "$work/rw status"
  mkdir "$ro"
  echo 0 | tee "$ro/status" > "$work/rw status"
  status=0
  # shellcheck disable=SC2016 # the namespace's script expands them
  FWUPDATE_STATE_DIR=$ro in_namespace 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" &&
      mount --bind "$2" "$1/status" && shift 2 && exec "$@"' \
    ns "$ro" "$work/rw status" "${cmd[@]}" "$module" ArtifactInstall "$files" 2> "$work/log" ||
    status=$?
  if [[ $status == 77 ]]; then
    echo "$shell: skipped the read-only folder: no user and mount namespace here"
  else
    not_run "a read-only folder" "cannot write the report in '$ro'; the updater is not run"
    [[ $(cat "$work/rw status") == 0 ]] || fail "$shell: a read-only folder: status file"
  fi
  # The file system full once the status file is written (a tmpfs of one
  # page): the updater runs, its whole report reaches the log though the
  # copy cannot be written, and its status is kept.
  full=$work/full
  mkdir -p "$full"
  stand_in "$files/files" 252
  status=0
  # shellcheck disable=SC2016
  FWUPDATE_STATE_DIR=$full in_namespace 'mount -t tmpfs -o size=4k tmpfs "$1" && shift &&
      { "$@"; echo "$?" > "$0.status"; cat "$FWUPDATE_STATE_DIR/status" > "$0.file"; }' \
    "$work/full" "$full" "${cmd[@]}" "$module" ArtifactInstall "$files" 2> "$work/log" ||
    status=$?
  if [[ $status == 77 ]]; then
    echo "$shell: skipped the full file system: no user and mount namespace here"
  else
    [[ $(cat "$work/full.status") == 252 ]] || fail "$shell: a full disk: status $(cat "$work/full.status")"
    [[ $(cat "$work/full.file") == 252 ]] || fail "$shell: a full disk: status file $(cat "$work/full.file")"
    for l in "image table size:0x00000014" "an error line" "fwupdate end!" \
             "fwupdate-module: exit status 252: an erase failed (report in $full/report)"; do
      grep -qxF "$l" "$work/log" || fail "$shell: a full disk: the log lacks '$l': $(cat "$work/log")"
    done
  fi

  # No updater in the artifact, or no place for the state: the install fails.
  rm -rf "$files"
  mkdir -p "$files/files"
  status=0
  run ArtifactInstall "$files" 2> "$work/log" || status=$?
  [[ $status == 1 ]] || fail "$shell: a missing updater gives $status"
  grep -q "no updater" "$work/log" || fail "$shell: no message for a missing updater"
  stand_in "$files/files" 0
  : > "$work/a file"
  status=0
  FWUPDATE_STATE_DIR="$work/a file/sub" run ArtifactInstall "$files" 2> "$work/log" ||
    status=$?
  [[ $status == 1 ]] || fail "$shell: an unwritable state folder gives $status"
  grep -q "cannot write" "$work/log" || fail "$shell: no message for the state folder"

  # SWUpdate: "postinstall" passes the updater's path, "shellscript" the
  # step first; the steps before and after do nothing.
  # SWUpdate logs a script's standard error as errors: the report and
  # the status line go to standard output.
  stand_in "$work/swu" 252
  status=0
  run "$work/swu/fwupdate" > "$work/stdout" 2> "$work/log" || status=$?
  [[ $status == 252 && $(cat "$FWUPDATE_STATE_DIR/status") == 252 ]] ||
    fail "$shell: postinstall gives $status"
  head -n 5 "$work/stdout" | cmp - "$FWUPDATE_STATE_DIR/report" ||
    fail "$shell: SWUpdate's log (standard output) does not hold the report"
  [[ $(tail -n 1 "$work/stdout") == "fwupdate-module: exit status 252: an erase failed"* ]] ||
    fail "$shell: SWUpdate's status line: $(tail -n 1 "$work/stdout")"
  [[ ! -s $work/log ]] || fail "$shell: a script's run wrote errors: $(cat "$work/log")"
  [[ -e $work/swu/fwupdate ]] || fail "$shell: an updater given by the caller was removed"
  stand_in "$work/swu" 0
  run postinst "$work/swu/fwupdate" > /dev/null 2>&1 || fail "$shell: shellscript postinst"
  rm -rf "$state"
  run preinst 2> /dev/null || fail "$shell: preinst fails"
  [[ ! -e $state ]] || fail "$shell: preinst ran something"
  status=0
  run 2> /dev/null || status=$?
  [[ $status == 2 ]] || fail "$shell: no arguments give $status"
  # A/B: an updater whose --help lists the slots gets the reboot, the
  # commit and the rollback; U-Boot's environment, the slot holding the
  # update and the kernel command line are files. Neither a query nor a
  # state of an updater that does not list slots runs the update.
  export FAKE_AB=$work/ab FWUPDATE_CMDLINE=$work/ab-cmdline
  export FWUPDATE_PRINTENV=$work/bin/fw_printenv FWUPDATE_SETENV=$work/bin/fw_setenv
  ab="$work/$shell ab payload"
  other="$work/$shell sealed payload"
  mkdir -p "$other/files"
  # shellcheck disable=SC2016 # the stand-in expands it
  printf '#!/bin/sh\n[ "$1" = --help ] && echo "%s" && exit 0\n: > "%s"\n' \
    "One option at most; -- ends them. No option: update the flash." "$work/ran" \
    > "$other/files/fwupdate"
  stand_in "$files/files" 0
  for payload in "$files" "$other"; do
    rm -f "$work/ran"
    [[ $(run NeedsArtifactReboot "$payload") == No ]] || fail "$shell: NeedsArtifactReboot without slots"
    [[ $(run SupportsRollback "$payload") == No ]] || fail "$shell: SupportsRollback without slots"
    run ArtifactCommit "$payload" || fail "$shell: ArtifactCommit without slots"
    [[ ! -e $work/ran ]] || fail "$shell: a query ran the update of $payload"
  done
  ab_stand_in "$ab/files"
  # boot SLOT: the command line U-Boot gives the kernel of slot SLOT.
  boot() { echo "console=ttyS4,115200 fwslot=$1 panic=-1" > "$FWUPDATE_CMDLINE"; }
  # fresh: slot a running and confirmed, the update on neither slot.
  fresh() {
    rm -rf "$FAKE_AB" "$FWUPDATE_STATE_DIR"
    mkdir -p "$FAKE_AB"
    echo none > "$FAKE_AB/held"
    printf 'fwslot=a\nupgrade_available=0\n' > "$FAKE_AB/env"
    boot a
  }
  # step STATE WANT: STATE on the A/B payload ends with status WANT, its
  # log in $work/log.
  step() {
    st=0
    run "$1" "$ab" 2> "$work/log" > "$work/stdout" || st=$?
    [[ $st == "$2" ]] || fail "$shell: A/B $1: status $st, not $2: $(cat "$work/log")"
  }
  # logged STATE LINE...: the log of STATE holds each LINE.
  logged() {
    local s=$1
    shift
    for l in "$@"; do
      grep -qxF -- "$l" "$work/log" || fail "$shell: A/B $s: no '$l' in: $(cat "$work/log")"
    done
  }
  cmdline_line() { echo "fwupdate-module: the kernel command line ($FWUPDATE_CMDLINE): $(cat "$FWUPDATE_CMDLINE")"; }
  env_is() {
    [[ $(tr '\n' ' ' < "$FAKE_AB/env") == "fwslot=$1 upgrade_available=$2 " ]] ||
      fail "$shell: A/B $3: environment $(cat "$FAKE_AB/env")"
  }

  fresh
  [[ $(run NeedsArtifactReboot "$ab") == Automatic ]] || fail "$shell: A/B NeedsArtifactReboot"
  [[ $(run SupportsRollback "$ab") == Yes ]] || fail "$shell: A/B SupportsRollback"
  [[ $(cat "$FAKE_AB/held") == none ]] || fail "$shell: an A/B query ran the update"

  # A good release: installed on b, booted, checked, confirmed.
  step ArtifactInstall 0
  logged install "$(cmdline_line)" "slot a running, slot b to be written" \
    "slots recorded while running: a b" \
    "boot switched to slot b: environment copy 2 written" \
    "fwupdate-module: exit status 0: every entry was placed (report in $FWUPDATE_STATE_DIR/report)"
  [[ ! -s $work/stdout ]] || fail "$shell: A/B install wrote to standard output"
  [[ $(cat "$FWUPDATE_STATE_DIR/slots") == "a b" ]] || fail "$shell: A/B install: slots record"
  boot b
  step ArtifactVerifyReboot 0
  logged verify "$(cmdline_line)" "slot b running holds this update"
  step ArtifactCommit 0
  logged commit "$(cmdline_line)" "slot b confirmed: environment copy 1 written" \
    "fwupdate-module: slot b confirmed"
  env_is b 0 commit
  [[ $(cat "$FWUPDATE_STATE_DIR/outcome") == "slot b confirmed" ]] || fail "$shell: A/B commit outcome"
  grep -qx "slot a running, slot b to be written" "$FWUPDATE_STATE_DIR/report" ||
    fail "$shell: A/B commit replaced the install's report"
  grep -qx "slot b confirmed: environment copy 1 written" "$FWUPDATE_STATE_DIR/confirm-report" ||
    fail "$shell: A/B commit: confirm-report"
  [[ ! -e $FAKE_AB/setenv ]] || fail "$shell: A/B good release: fw_setenv ran"
  # The same artifact installed again on b: the run confirms b, and b is
  # the slot the reboot must bring back.
  step ArtifactInstall 0
  logged "install again" "slot b running holds this update"
  [[ $(cat "$FWUPDATE_STATE_DIR/slots") == "b b" ]] || fail "$shell: A/B install again: slots record"

  # U-Boot fell back (its altbootcmd: fwslot=a, upgrade_available=0):
  # the verify fails, the rollback has nothing to set back.
  fresh
  step ArtifactInstall 0
  printf 'fwslot=a\nupgrade_available=0\n' > "$FAKE_AB/env"
  # A standalone "mender commit" runs no verify: the commit refuses the
  # old slot itself, and the updater does not run (it would write slot b
  # and switch to it again).
  step ArtifactCommit 1
  logged commit "$(cmdline_line)" \
    "fwupdate-module: slot a running, not slot b that the install wrote: U-Boot did not boot it or fell back"
  env_is a 0 "commit after the fall back"
  [[ ! -e $FWUPDATE_STATE_DIR/confirm-report ]] || fail "$shell: A/B commit on the old slot ran the updater"
  step ArtifactVerifyReboot 1
  logged verify "$(cmdline_line)" \
    "fwupdate-module: slot a running, not slot b that the install wrote: U-Boot did not boot it or fell back"
  step ArtifactRollback 0
  logged rollback "fwupdate-module: slot a running and the environment names it: nothing to set back"
  [[ ! -e $FAKE_AB/setenv ]] || fail "$shell: A/B fell back: fw_setenv ran"
  step ArtifactVerifyRollbackReboot 0
  logged verify-rollback "$(cmdline_line)" "fwupdate-module: rolled back: slot a running"
  step ArtifactFailure 0
  [[ $(cat "$FWUPDATE_STATE_DIR/outcome") == "the deployment failed: slot a running" ]] ||
    fail "$shell: A/B failure outcome"

  # A failure with slot b running, or with the switch to it not booted
  # yet: the rollback sets the boot back to a, then slot a must run.
  while IFS='|' read -r what booted states line; do
    fresh
    step ArtifactInstall 0
    [[ $booted == - ]] || boot "$booted"
    for s in $states; do
      IFS=: read -r name want setting <<< "$s"
      [[ -z $setting ]] || export "FAKE_$setting"
      step "$name" "$want"
      unset FAKE_CONFIRM FAKE_CHECK
    done
    logged "$what" "fwupdate-module: $line"
    step ArtifactRollback 0
    [[ $(cat "$FAKE_AB/setenv") == "fwslot a upgrade_available 0 bootcount 0" ]] ||
      fail "$shell: A/B $what: fw_setenv got '$(cat "$FAKE_AB/setenv" 2> /dev/null)'"
    env_is a 0 "$what"
    step ArtifactVerifyRollbackReboot 1
    logged "$what" "fwupdate-module: slot $booted running after the rollback, not slot a"
    boot a
    step ArtifactVerifyRollbackReboot 0
  done << END
the confirmation fails|b|ArtifactVerifyReboot:0 ArtifactCommit:249:CONFIRM=fail|exit status 249: what was written does not read back as written (report in $FWUPDATE_STATE_DIR/confirm-report)
the confirmation is missing|b|ArtifactVerifyReboot:0 ArtifactCommit:1:CONFIRM=silent|the updater did not confirm slot b
the new slot's check refuses|b|ArtifactVerifyReboot:255:CHECK=fail|exit status 255: /proc/mtd or a device cannot be opened, no partition holds a range, or the table was refused (report in $FWUPDATE_STATE_DIR/check-report)
END
  # The switch made and not booted (a failure after the install): the
  # rollback sets it back before the client's reboot.
  fresh
  step ArtifactInstall 0
  step ArtifactRollback 0
  logged "a pending switch" "fwupdate-module: slot a running, the environment names slot 'b'"
  env_is a 0 "a pending switch"
  # fw_setenv failing fails the rollback.
  fresh
  step ArtifactInstall 0
  boot b
  FWUPDATE_SETENV=false step ArtifactRollback 1
  logged "fw_setenv fails" "fwupdate-module: false exit status 1: the boot was not set back to slot a"
  env_is b 1 "fw_setenv fails"

  echo "update module ok under $shell"
done
