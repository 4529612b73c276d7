#!/bin/bash
# Builds a static ARM fwupdate carrying the update that MANIFEST describes.
#
#   tools/build-update.sh [--erase-size N] [--proc-mtd FILE] MANIFEST [OUTDIR]
#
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

usage() {
  echo "usage: $0 [--erase-size N] [--proc-mtd FILE] MANIFEST [OUTDIR]"
}

if [[ ${1-} == --help || ${1-} == -h ]]; then
  usage
  exit 0
fi
pack_args=()
preview_args=()
proc_mtd=
while [[ $# -ge 2 && ($1 == --erase-size || $1 == --proc-mtd) ]]; do
  pack_args+=("$1" "$2")
  if [[ $1 == --proc-mtd ]]; then
    preview_args=(--proc-mtd "$2")
    proc_mtd=$2
  fi
  shift 2
done
if [[ $# -lt 1 || $# -gt 2 ]]; then
  usage >&2
  exit 2
fi
manifest=$1
out=${2:-$source_dir/build/update}
mkdir -p -- "$out"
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
  echo "== host tools in $out/host-tools"
  cmake -S "$source_dir" -B "$out/host-tools" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DFWUPDATE_TESTS=OFF >/dev/null
  cmake --build "$out/host-tools" -j2 --target fwpack fwpreview >/dev/null
fi

echo "== packing $manifest"
"$tools/fwpack" "${pack_args[@]}" "$manifest" "$table"
"$tools/fwpreview" "${preview_args[@]}" "$table" | tail -n 1

echo "== static ARM fwupdate in $out/arm"
cmake --preset arm -S "$source_dir" -B "$out/arm" \
  -DIMAGE_TABLE="$table" -DFWUPDATE_TESTS=OFF >/dev/null
cmake --build "$out/arm" -j2 --target fwupdate >/dev/null

# The updater must carry exactly the packed table: every byte of its
# .image.table section is compared with the file.
arm-linux-gnueabi-objcopy -O binary --only-section=.image.table \
  "$updater" "$out/updater-table.bin"
if ! cmp -s "$out/updater-table.bin" "$table"; then
  rm -f "$updater"
  echo "error: $updater does not carry $table byte for byte; removed" >&2
  exit 1
fi
echo "$updater"
