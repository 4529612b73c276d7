#!/bin/bash
# tools/update-module.sh's A/B states with a real A/B updater on the
# simulated flash (test/mtdsim) and Debian's libubootenv (fw_printenv,
# fw_setenv) on the environment copies of the same flash file: the lines
# the module looks for are the updater's own. A good release ends
# confirmed on slot b; after U-Boot's fall-back the rollback writes
# nothing; a confirmation that fails (a write error, or a power cut at
# its erase) is rolled back to slot a with fw_setenv.
#   update_module_sim_test.sh SOURCE_DIR UPDATER LIBMTDSIM
# UPDATER: test/e2e's fwupdate_ab (environment copies at 0x2000 and
# 0x3000 of mtd0, 4 KiB each; slot a mtd1, slot b mtd2).
set -euo pipefail
module=$1/tools/update-module.sh
updater=$2
mtdsim=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
command -v fw_setenv > /dev/null || fail "fw_setenv is missing (libubootenv-tool)"

sim=$work/sim
mkdir -p "$sim" "$work/payload/files" "$work/bin"
printf 'dev:    size   erasesize  name\n%s\n%s\n%s\n' 'mtd0: 00004000 00001000 "env"' \
  'mtd1: 00008000 00001000 "slot-a"' 'mtd2: 00008000 00001000 "slot-b"' > "$sim/proc_mtd"
printf '/dev/mtd0 0x0 0x4000 0x1000\n/dev/mtd1 0x4000 0x8000 0x1000\n/dev/mtd2 0xc000 0x8000 0x1000\n' \
  > "$sim/layout"
printf '%s 0x2000 0x1000\n%s 0x3000 0x1000\n' "$sim/flash.bin" "$sim/flash.bin" > "$work/fw_env.config"
# The environment tools on the flash file, not through the simulator.
for t in fw_printenv fw_setenv; do
  printf '#!/bin/sh\nLD_PRELOAD= exec %s -c "%s" "$@"\n' "$t" "$work/fw_env.config" > "$work/bin/$t"
  chmod 0755 "$work/bin/$t"
done
export FWUPDATE_STATE_DIR=$work/state FWUPDATE_CMDLINE=$sim/cmdline
export FWUPDATE_PRINTENV=$work/bin/fw_printenv FWUPDATE_SETENV=$work/bin/fw_setenv

# fresh: an erased flash whose environment (copy 1 only) boots slot a,
# confirmed; slot a running; no faults.
fresh() {
  rm -rf "$FWUPDATE_STATE_DIR" "$sim/faults"
  head -c $((0x14000)) /dev/zero | tr '\0' '\377' > "$sim/flash.bin"
  printf 'bootlimit=3\n' > "$work/default-env"
  LD_PRELOAD='' fw_setenv -c "$work/fw_env.config" -f "$work/default-env" \
    fwslot a upgrade_available 0 bootcount 0 2> /dev/null
  boot a
}
boot() { echo "console=ttyS0 fwslot=$1" > "$sim/cmdline"; }
# step STATE WANT: STATE ends with status WANT, its log in $work/log.
step() {
  local st=0
  MTDSIM_DIR=$sim LD_PRELOAD=$mtdsim sh "$module" "$1" "$work/payload" \
    > "$work/stdout" 2> "$work/log" || st=$?
  [[ $st == "$2" ]] || fail "$1: status $st, not $2: $(cat "$work/log")"
}
logged() {
  grep -qxF -- "$2" "$work/log" || fail "$1: no '$2' in: $(cat "$work/log")"
}
env_is() {
  local got
  got=$("$FWUPDATE_PRINTENV" fwslot upgrade_available bootcount 2> /dev/null | tr '\n' ' ')
  [[ $got == "fwslot=$1 upgrade_available=$2 bootcount=0 " ]] || fail "$3: environment $got"
}
cp "$updater" "$work/payload/files/fwupdate"
chmod 0600 "$work/payload/files/fwupdate"

# A good release.
fresh
[[ $(MTDSIM_DIR=$sim LD_PRELOAD=$mtdsim sh "$module" NeedsArtifactReboot "$work/payload") == Automatic ]] ||
  fail "NeedsArtifactReboot"
step ArtifactInstall 0
logged install "slot a running, slot b to be written"
env_is b 1 install
boot b
step ArtifactVerifyReboot 0
logged verify "slot b running holds this update"
step ArtifactCommit 0
logged commit "fwupdate-module: slot b confirmed"
env_is b 0 commit

# U-Boot fell back (altbootcmd's settings, saved as U-Boot saves them):
# the verify fails, the rollback writes nothing.
fresh
step ArtifactInstall 0
"$FWUPDATE_SETENV" fwslot a upgrade_available 0 bootcount 0 2> /dev/null
cp "$sim/flash.bin" "$work/fell-back.bin"
step ArtifactVerifyReboot 1
step ArtifactRollback 0
logged rollback "fwupdate-module: slot a running and the environment names it: nothing to set back"
cmp -s "$sim/flash.bin" "$work/fell-back.bin" || fail "the rollback after the fall-back wrote"
step ArtifactVerifyRollbackReboot 0

# The confirmation fails on the new slot: set back to a, which boots.
while IFS='|' read -r fault want; do
  fresh
  step ArtifactInstall 0
  boot b
  step ArtifactVerifyReboot 0
  echo "$fault" > "$sim/faults"
  step ArtifactCommit "$want"
  rm "$sim/faults"
  step ArtifactRollback 0
  env_is a 0 "$fault"
  boot a
  step ArtifactVerifyRollbackReboot 0
  # The old slot runs; the same update is not armed again while the
  # environment keeps its mark (fwtrial), and is once the mark is removed.
  step ArtifactInstall 255
  logged "$fault: install again" "this update was not confirmed on slot b and the boot went back to slot a: say 'option retry on' in the manifest to arm it again; nothing written"
  "$FWUPDATE_SETENV" fwtrial 2> /dev/null
  step ArtifactInstall 0
  logged "$fault: install once the mark is removed" "slot a running, slot b to be written"
done << 'END'
write #1 fail|250
erase #1 cut|99
END
echo "update module on the simulated flash ok"
