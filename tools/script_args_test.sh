#!/bin/bash
# The shell tools' argument conventions, none of which builds anything:
# --version (the project's version), --help describing every option, an
# unknown option named (exit 2), --opt=value, and build-update.sh's
# checks of its arguments before any build.
#   script_args_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
tools=$source_dir/tools
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
version=$(sed -n 's/^project(fwupdate VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
[[ -n $version ]] || fail "no version in CMakeLists.txt"

# expect STATUS OUT-PATTERN ERR-PATTERN COMMAND...: the exit status, and a
# line of standard output and of standard error matching (grep -E; ''
# for an empty stream).
expect() {
  local want=$1 out=$2 err=$3 status=0
  shift 3
  "$@" >"$work/out" 2>"$work/err" </dev/null || status=$?
  [[ $status == "$want" ]] || fail "$*: status $status: $(cat "$work/err")"
  for stream in out err; do
    local pattern=$out
    [[ $stream == err ]] && pattern=$err
    if [[ -z $pattern ]]; then
      [[ ! -s $work/$stream ]] || fail "$*: $stream: $(cat "$work/$stream")"
    else
      grep -qE -- "$pattern" "$work/$stream" || fail "$*: $stream: $(cat "$work/$stream")"
    fi
  done
}

# help_names SCRIPT OPTION...: the help describes every option.
help_names() {
  local script=$1
  shift
  bash "$tools/$script" --help >"$work/help" || fail "$script --help"
  for o in "$@"; do
    grep -qE -- "^  ${o}( |,)" "$work/help" || fail "$script --help does not describe $o"
  done
}

for script in build-update.sh wrap-update.sh; do
  expect 0 "^$script $version\$" '' bash "$tools/$script" --version
  expect 2 '' "unknown option '--frob'; see $script --help\$" \
    bash "$tools/$script" --frob x y
done
expect 0 "^update-module.sh $version\$" '' sh "$tools/update-module.sh" --version
expect 2 '' "^fwupdate-module: unknown option '--frob'; see update-module.sh --help\$" \
  sh "$tools/update-module.sh" --frob
expect 2 '' "unknown option '--frob'; see wrap-update.sh --help\$" \
  bash "$tools/wrap-update.sh" mender --unsigned --frob x y
expect 0 "^fwupdate-confirm.sh $version\$" '' sh "$tools/fwupdate-confirm.sh" --version
expect 2 '' "^fwupdate-confirm: unknown option '--frob'; see fwupdate-confirm.sh --help\$" \
  sh "$tools/fwupdate-confirm.sh" --frob
help_names build-update.sh --erase-size --proc-mtd --help --version
help_names wrap-update.sh --key --cert --unsigned --device-type --hardware \
  --name --manifest --help --version
help_names update-module.sh --help --version
help_names fwupdate-confirm.sh --updater --health-check --help --version

# wrap-update.sh takes --opt=value: the key's path is taken as given.
expect 1 '' "the updater 'no-updater' does not exist" \
  bash "$tools/wrap-update.sh" mender --key="$work/k" no-updater "$work/out.mender"

# build-update.sh refuses what it cannot use before it builds: no OUTDIR
# is made, and nothing is configured.
out=$work/outdir
printf 'write data.bin at 0 +4K\n' >"$work/m.manifest"
expect 0 "^build-update.sh $version\$" '' bash "$tools/build-update.sh" --version "$work/x"
expect 2 '' "the manifest '$work/none.manifest' does not exist" \
  bash "$tools/build-update.sh" "$work/none.manifest" "$out"
expect 2 '' "the manifest '$work' is not a regular file" \
  bash "$tools/build-update.sh" "$work" "$out"
expect 2 '' "the /proc/mtd copy '$work/none.txt' does not exist" \
  bash "$tools/build-update.sh" --proc-mtd="$work/none.txt" "$work/m.manifest" "$out"
expect 2 '' "--proc-mtd needs a value, not an empty word" \
  bash "$tools/build-update.sh" --proc-mtd= "$work/m.manifest" "$out"
expect 2 '' "--erase-size needs a value" \
  bash "$tools/build-update.sh" "$work/m.manifest" --erase-size
expect 2 '' "OUTDIR '$work/m.manifest' exists and is not a folder" \
  bash "$tools/build-update.sh" "$work/m.manifest" "$work/m.manifest"
expect 2 '' '^usage: ' bash "$tools/build-update.sh" "$work/m.manifest" "$out" extra
# After --, a word that looks like an option is the manifest.
expect 2 '' "the manifest '--frob' does not exist" \
  bash "$tools/build-update.sh" -- --frob "$out"
[[ ! -e $out ]] || fail "build-update.sh made OUTDIR"
echo "script args ok"
