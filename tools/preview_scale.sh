#!/bin/bash
# How fwpreview's planning and drawing grow with the number of partitions:
# a /proc/mtd copy of N 4 KiB partitions and a table of two entries over
# all of them (an erase and a write), previewed without and with --svg.
# Prints the figures; sets no target.
#   tools/preview_scale.sh FWPREVIEW [N...]     (default 25000 50000 100000)
set -euo pipefail
fwpreview=$1
shift
counts=("$@")
[[ ${#counts[@]} -gt 0 ]] || counts=(25000 50000 100000)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

le32() { printf '%08x' "$1" | sed -E 's/(..)(..)(..)(..)/\\x\4\\x\3\\x\2\\x\1/'; }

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
  for svg in no yes; do
    args=(--proc-mtd "$work/mtd.txt")
    [[ $svg == no ]] || args+=(--svg "$work/plan.svg")
    start=$(date +%s%N)
    "$fwpreview" "${args[@]}" "$work/table.bin" >/dev/null
    ms=$((($(date +%s%N) - start) / 1000000))
    printf '%7d partitions, svg %-3s: %6d ms\n' "$n" "$svg" "$ms"
  done
done
