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
  echo "update module ok under $shell"
done
