#!/bin/bash
# Builds a static ARM fwupdate carrying the update that MANIFEST describes.
#
#   tools/build-update.sh [--erase-size N] MANIFEST [OUTDIR]
#
# Packs the manifest with a host build of fwpack, previews the packed
# table, configures the arm preset in OUTDIR/arm with IMAGE_TABLE set to
# it, and builds. The updater's path is the last line printed.
set -euo pipefail

usage() {
  echo "usage: $0 [--erase-size N] MANIFEST [OUTDIR]" >&2
  exit 2
}

pack_args=()
if [[ $# -ge 2 && $1 == --erase-size ]]; then
  pack_args=(--erase-size "$2")
  shift 2
fi
[[ $# -ge 1 && $# -le 2 ]] || usage
manifest=$1
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${2:-$source_dir/build/update}
mkdir -p "$out"
out=$(cd "$out" && pwd)

echo "== host tools in $out/host-tools"
cmake -S "$source_dir" -B "$out/host-tools" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release -DFWUPDATE_TESTS=OFF >/dev/null
cmake --build "$out/host-tools" -j2 --target fwpack fwpreview >/dev/null

table=$out/image-table.bin
echo "== packing $manifest"
"$out/host-tools/tools/fwpack" "${pack_args[@]}" "$manifest" "$table"
"$out/host-tools/tools/fwpreview" "$table" | tail -n 1

echo "== static ARM fwupdate in $out/arm"
cmake --preset arm -S "$source_dir" -B "$out/arm" \
  -DIMAGE_TABLE="$table" -DFWUPDATE_TESTS=OFF >/dev/null
cmake --build "$out/arm" -j2 --target fwupdate >/dev/null

updater=$out/arm/fwupdate
# The updater must carry exactly the packed table.
"$out/host-tools/tools/fwpreview" "$updater" >"$out/updater-table.txt"
"$out/host-tools/tools/fwpreview" "$table" >"$out/packed-table.txt"
if ! cmp -s "$out/updater-table.txt" "$out/packed-table.txt"; then
  echo "error: $updater does not carry $table" >&2
  exit 1
fi
echo "$updater"
