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
# Engines store the payload without the execute bit.
stand_in() {
  mkdir -p "$1"
  cat > "$1/fwupdate" << EOF
#!/bin/sh
echo "image table size:0x00000014"
echo "index:0"
echo "an error line" >&2
echo "status while running: \$(cat "\$FWUPDATE_STATE_DIR/status")"
echo "fwupdate end!"
exit $2
EOF
  chmod 0600 "$1/fwupdate"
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

  # Installs: the module's status is the updater's.
  for want in 0 253 249 1; do
    stand_in "$files/files" "$want"
    status=0
    run ArtifactInstall "$files" 2> "$work/log" > "$work/stdout" || status=$?
    [[ $status == "$want" ]] || fail "$shell: updater exits $want, module $status"
    [[ $(cat "$FWUPDATE_STATE_DIR/status") == "$want" ]] || fail "$shell: status file"
    report=$FWUPDATE_STATE_DIR/report
    for l in "an error line" "fwupdate end!"; do
      grep -qx "$l" "$report" || fail "$shell: the report is not whole: $(cat "$report")"
    done
    grep -qx "status while running: started" "$report" ||
      fail "$shell: the status file did not say 'started' during the run"
    [[ ! -s $work/stdout ]] || fail "$shell: ArtifactInstall wrote to standard output"
    head -n 5 "$work/log" | cmp - "$report" || fail "$shell: the log does not hold the report"
    line=$(tail -n 1 "$work/log")
    [[ $line == "fwupdate-module: exit status $want: "* ]] || fail "$shell: log line '$line'"
  done
  grep -q "erase-block boundary" <(stand_in "$files/files" 253 &&
    run ArtifactInstall "$files" 2>&1 || true) || fail "$shell: 253's meaning"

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
