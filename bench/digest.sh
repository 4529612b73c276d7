#!/bin/bash
# The cost of a sealed updater's digest pass on the SPI NOR board: the
# time the updater takes to check the seal of the reference table (a
# SHA-256 over its 8 MB payload) before it opens any device.
#
#   bench/digest.sh [ROUNDS]        (default 7)
#
# Two copies of the sealed reference updater (board/scenarios.conf's
# reference-sealed), each changed in its .image.table only, are timed in
# one boot by bench's measure, ROUNDS times each:
#   damaged  the payload's last byte flipped: the whole digest is
#            computed, then the table is refused (exit 255);
#   plain    the seal's magic and the table size spoiled: a plain table
#            that the table check refuses at once (exit 255), with no
#            digest.
# Both start the same way (process start, /proc/mtd, the program's own
# file size) and open no device, so the difference of their medians is
# the digest pass. Prints the medians, the digest's time and its MB/s.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
board=$root/board
work=$root/build/bench/digest
boardwork=$root/build/board
rounds=${1:-7}
say() { printf 'bench: %s\n' "$*" >&2; }

source "$root/board/lock.sh"
board_lock "$boardwork"
"$board/prepare.sh" >&2
rm -rf "$work"
mkdir -p "$work/in"

source "$root/board/host-tools.sh"
board_host_tools "$root" "$boardwork" >&2 || exit $?
BOARD_TOOLS=$(dirname "$chip_trace") BOARD_FWPACK=$fwpack
export BOARD_TOOLS BOARD_FWPACK
"$board/run.sh" --updaters reference-sealed > "$work/updaters.log" 2>&1 ||
  { cat "$work/updaters.log" >&2; exit 1; }
read -r _ _ fwupdate table _ < <(grep '^updater reference-sealed ' "$work/updaters.log")
(cd "$root"
 [[ -f build/arm/build.ninja ]] || cmake --preset arm
 cmake --build --preset arm --target measure) >&2
cp "$root/build/arm/bench/measure" "$work/in/"

source "$root/bench/seal-copies.sh"
seal_copies "$fwupdate" "$table" "$work/in" || exit 1
mv "$work/in/digest-damaged" "$work/in/damaged"
mv "$work/in/digest-none" "$work/in/plain"

cat > "$work/in/job" <<EOF
i=0
while [ \$i -lt $rounds ]; do
  /in/measure /in/damaged 2>> "\$1/damaged"
  /in/measure /in/plain 2>> "\$1/plain"
  i=\$((i + 1))
done
EOF
echo "0x100000(boot),0x300000(kernel),0x700000(rootfs)" > "$work/in/layout"
"$BOARD_TOOLS/board_check" pattern 0x4000000 "$work/chip.bin" > /dev/null
say "booting the SPI NOR board: $rounds rounds of each copy"
"$board/spinor-boot.sh" "$work" "$work/chip.bin" --no-bytes >&2

payload=$seal_payload_bytes
for copy in damaged plain; do
  if ! awk '$3 != 255 { bad = 1 } END { exit bad || NR == 0 }' \
       "$work/out/$copy"; then
    echo "bench: the $copy copy did not end with its refusal (255):" >&2
    cat "$work/out/$copy" >&2
    exit 1
  fi
done
median() {
  sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
damaged_us=$(awk '{ print $1 }' "$work/out/damaged" | median)
plain_us=$(awk '{ print $1 }' "$work/out/plain" | median)
awk -v d="$damaged_us" -v p="$plain_us" -v bytes="$payload" -v n="$rounds" 'BEGIN {
  printf "medians of %d runs: with the digest %.1f ms, without %.1f ms\n",
         n, d / 1000, p / 1000
  printf "digest pass over the %d-byte payload: %.1f ms, %.1f MB/s\n",
         bytes, (d - p) / 1000, bytes / (d - p)
}'
