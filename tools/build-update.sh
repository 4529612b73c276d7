#!/bin/bash
# Builds a static ARM fwupdate carrying the update that MANIFEST describes.
#
#   tools/build-update.sh [--erase-size N] [--proc-mtd FILE] MANIFEST [OUTDIR]
#   tools/build-update.sh --help | --version
#
# Every argument is checked before anything is built: options (also as
# --opt=value; -- ends them), MANIFEST and the /proc/mtd copy readable
# regular files, OUTDIR a folder or a name that can be made one. Each
# step prints a line starting "== ".
# Packs the manifest with a host build of fwpack (with --proc-mtd, a copy
# of the target's /proc/mtd, the sealed table is bound to the layout of
# the partitions it touches, and the preview is made against it),
# previews the packed table, configures the arm preset in OUTDIR/arm with IMAGE_TABLE set to
# it, builds, and checks that the updater's .image.table section is the
# packed table byte for byte. The updater's path is the last line printed;
# it is stripped of symbols (the file a device downloads), and the linked
# program with its symbols lies beside it as fwupdate.debug.
# An updater left in OUTDIR by an earlier run is removed first, so that a
# refused manifest or a failed build never leaves a stale one behind.
# FWUPDATE_HOST_TOOLS may name a folder holding fwpack and fwpreview
# already built from this project (a host build's tools/): they are used
# in place of the build in OUTDIR/host-tools.
# OUTDIR is kept byte for byte (a name ending in a newline is that name);
# the files the script writes or removes there are checked as fwpack
# checks its output (tools/output_path.sh): never a folder or a device,
# never MANIFEST or the /proc/mtd copy.
set -euo pipefail
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=tools/output_path.sh
source "$source_dir/tools/output_path.sh"

me=build-update.sh
usage() {
  echo "usage: $me [--erase-size N] [--proc-mtd FILE] MANIFEST [OUTDIR]"
}
help() {
  usage
  cat << 'END'
Builds a static ARM fwupdate carrying the update MANIFEST describes, in
OUTDIR (default: build/update in the project); prints the updater's path
last (tools/README.md).

  --erase-size N   passed to fwpack: refuse ranges off multiples of N
  --proc-mtd FILE  a copy of the device's /proc/mtd: bind the sealed table
                   to its layout and preview the run on it
  --help, -h       print this help
  --version        print the version
Options take their value as --opt VALUE or --opt=VALUE; -- ends them.
FWUPDATE_HOST_TOOLS may name a folder with fwpack and fwpreview already
built from this project.
Exit status: 0 built, 1 refused or failed, 2 usage error or an input
that cannot be read.
END
}
# The project's version, from the top-level CMakeLists.txt.
version() {
  sed -n 's/^project(fwupdate VERSION \([0-9.]*\).*/\1/p' \
    "$source_dir/CMakeLists.txt"
}
usage_error() {
  echo "$me: $1; see $me --help" >&2
  exit 2
}

# Every argument is checked before anything is built.
pack_args=()
preview_args=()
proc_mtd=
operands=()
while (($#)); do
  case $1 in
    --help | -h) help; exit 0 ;;
    --version) echo "$me $(version)"; exit 0 ;;
    --) shift; operands+=("$@"); break ;;
    --erase-size=* | --proc-mtd=*) set -- "${1%%=*}" "${1#*=}" "${@:2}"; continue ;;
    --erase-size | --proc-mtd)
      (($# >= 2)) || usage_error "$1 needs a value"
      [[ -n $2 ]] || usage_error "$1 needs a value, not an empty word"
      pack_args+=("$1" "$2")
      if [[ $1 == --proc-mtd ]]; then
        preview_args=(--proc-mtd "$2")
        proc_mtd=$2
      fi
      shift 2 ;;
    -?*) usage_error "unknown option $(shown "$1")" ;;
    *) operands+=("$1"); shift ;;
  esac
done
if ((${#operands[@]} < 1 || ${#operands[@]} > 2)); then
  usage >&2
  exit 2
fi
manifest=${operands[0]}
out=${operands[1]:-$source_dir/build/update}
# input FILE WHAT: a readable regular file (a link to one counts).
input() {
  local problem=
  if [[ ! -e $1 ]]; then
    problem="does not exist"
  elif [[ ! -f $1 ]]; then
    problem="is not a regular file"
  elif [[ ! -r $1 ]]; then
    problem="cannot be read"
  fi
  if [[ -n $problem ]]; then
    echo "$me: $2 $(shown "$1") $problem" >&2
    exit 2
  fi
}
input "$manifest" "the manifest"
[[ -z $proc_mtd ]] || input "$proc_mtd" "the /proc/mtd copy"
if [[ -e $out && ! -d $out ]] || [[ -L $out && ! -e $out ]]; then
  echo "$me: OUTDIR $(shown "$out") exists and is not a folder" >&2
  exit 2
fi

echo "== output in $out"
if ! mkdir -p -- "$out"; then
  echo "$me: OUTDIR $(shown "$out") cannot be made" >&2
  exit 2
fi
out=$(cd -- "$out" && pwd && echo x)
out=${out%$'\nx'}
table=$out/image-table.bin
updater=$out/arm/fwupdate
for f in "$updater" "$updater.debug" "$table" "$out/updater-table.bin"; do
  # OUTDIR/arm is made by the build.
  [[ -d ${f%/*} ]] || continue
  if ! output_target "$f" "$manifest" "$proc_mtd"; then
    echo "error: $output_problem" >&2
    exit 1
  fi
done
rm -f -- "$updater" "$updater.debug" "$table" "$out/updater-table.bin"

if [[ -n ${FWUPDATE_HOST_TOOLS:-} ]]; then
  tools=$FWUPDATE_HOST_TOOLS
  echo "== host tools from $tools"
  for tool in fwpack fwpreview; do
    if [[ ! -x $tools/$tool ]]; then
      echo "error: FWUPDATE_HOST_TOOLS: no $tools/$tool" >&2
      exit 2
    fi
  done
else
  tools=$out/host-tools/tools
  echo "== configuring the host tools in $out/host-tools"
  cmake -S "$source_dir" -B "$out/host-tools" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DFWUPDATE_TESTS=OFF >/dev/null
  echo "== building fwpack and fwpreview"
  cmake --build "$out/host-tools" -j2 --target fwpack fwpreview >/dev/null
fi

echo "== packing $manifest"
"$tools/fwpack" "${pack_args[@]}" "$manifest" "$table"
echo "== previewing $table"
"$tools/fwpreview" "${preview_args[@]}" "$table" | tail -n 1

echo "== configuring the static ARM fwupdate in $out/arm"
cmake --preset arm -S "$source_dir" -B "$out/arm" \
  -DIMAGE_TABLE="$table" -DFWUPDATE_TESTS=OFF >/dev/null
echo "== building the static ARM fwupdate"
cmake --build "$out/arm" -j2 --target fwupdate >/dev/null

# The updater must carry exactly the packed table: every byte of its
# .image.table section is compared with the file.
echo "== checking its .image.table against $table"
arm-linux-gnueabi-objcopy -O binary --only-section=.image.table \
  "$updater" "$out/updater-table.bin"
if ! cmp -s "$out/updater-table.bin" "$table"; then
  rm -f "$updater"
  echo "error: $updater does not carry $table byte for byte; removed" >&2
  exit 1
fi
echo "$updater"
