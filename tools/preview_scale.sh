#!/bin/bash
# How fwpreview's planning and drawing grow with the number of partitions:
# a /proc/mtd copy of N 4 KiB partitions and a table of two entries over
# all of them (an erase and a write), previewed plain without and with
# --svg, and sealed by the fwpack beside FWPREVIEW (the sealed updater's
# fit check over every piece). Prints the processor time (user + system,
# the figure that a busy shared machine does not inflate) and the wall
# clock; sets no target.
#   tools/preview_scale.sh FWPREVIEW [N...]     (default 4000 16000 100000)
set -euo pipefail
fwpreview=$1
shift
fwpack=$(dirname "$fwpreview")/fwpack
counts=("$@")
[[ ${#counts[@]} -gt 0 ]] || counts=(4000 16000 100000)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

le32() { printf '%08x' "$1" | sed -E 's/(..)(..)(..)(..)/\\x\4\\x\3\\x\2\\x\1/'; }

head -c 256 /dev/zero >"$work/data.bin"
for n in "${counts[@]}"; do
  {
    echo 'dev:    size   erasesize  name'
    for ((i = 0; i < n; i++)); do
      printf 'mtd%d: 00001000 00001000 "p%d"\n' "$i" "$i"
    done
  } >"$work/mtd.txt"
  end=$((n * 4096 - 1))
  {
    printf '%b' "$(le32 40)"
    printf '%b' "$(le32 0x12345678)$(le32 0)$(le32 0)$(le32 0)$(le32 "$end")"
    printf '%b' "$(le32 0x12345678)$(le32 0)$(le32 256)$(le32 4096)$(le32 "$end")"
    head -c $((512 - 44)) /dev/zero
    head -c 256 /dev/zero
  } >"$work/table.bin"
  printf 'erase 0..%d\nwrite data.bin at 4096..%d\n' "$end" "$end" \
    >"$work/update.manifest"
  "$fwpack" "$work/update.manifest" "$work/sealed.bin" >/dev/null
  for kind in plain svg sealed; do
    args=(--proc-mtd "$work/mtd.txt")
    [[ $kind != svg ]] || args+=(--svg "$work/plan.svg")
    table=$work/table.bin
    [[ $kind != sealed ]] || table=$work/sealed.bin
    TIMEFORMAT='%3U %3S %3R'
    { time "$fwpreview" "${args[@]}" "$table" >/dev/null; } 2>"$work/time"
    awk -v n="$n" -v kind="$kind" '{
      printf "%7d partitions, %-6s: %7.3f s processor, %7.3f s wall\n",
        n, kind, $1 + $2, $3 }' "$work/time"
  done
done
