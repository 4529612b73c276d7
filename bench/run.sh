#!/bin/bash
# The update benchmark on the emulated board: the reference table applied
# to one flash layout by fwupdate as built, by a floor program (one erase
# and one write per piece, nothing else), and by mtd-utils' flashcp (one
# file per piece), several rounds each, on the same flash; and by the
# sealed updater of the same update on old flash (S1) and on the flash
# that already holds the update (S2), beside the floor's read-and-compare
# mode on the same flash and the sealed updater's digest pass alone.
#
#   bench/run.sh [ROUNDS [COUNTED_ROUNDS]]     (default 15 and 5)
#
# FWUPDATE=path measures another build of the updater than build/arm's
# (its reference_table.bin is taken from the image/ folder beside it and
# must be the one build/arm's floor carries). FWUPDATE_SEALED=path
# measures another sealed updater than the one board/run.sh builds
# for board/scenarios.conf's reference-sealed (build/board-arm-reference-
# sealed); its update must be the reference table's. The pieces come from
# the expected-flash oracle (board_check pieces; BOARD_TOOLS as for
# board/run.sh).
# The board boots twice. First with qemu's clock following the host's
# (ROUNDS rounds, wall-clock time on the emulated board: what a user of
# the board waits, but it moves with the host's load; 0 leaves this boot
# out), then with -icount shift=1, where guest time is the count of
# guest instructions, 2 ns each (COUNTED_ROUNDS rounds: it is
# deterministic). Prints for each the medians, the bytes each program
# erased and its system calls (strace in the guest), then fwupdate's
# system calls per piece and its peak memory (ru_maxrss, the kernel's
# VmHWM, beside the payload size). The instruction-counted block ends
# with the sealed updater's figures: the digest pass (the damaged copy's
# median less the at-once refused copy's) and the read-and-compare pass
# (the floor's -d mode in S2) in instructions per byte, and the sealed
# runs against their targets. The last line holds the ratios by guest
# instructions, the figures that do not depend on what else the host is
# doing.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bench=$root/bench
work=$root/build/bench
rounds=${1:-15}
counted_rounds=${2:-5}
mkdir -p "$work"
say() { printf 'bench: %s\n' "$*" >&2; }

# --- The layout -----------------------------------------------------------------
# 4 KiB erase blocks (the boot block entry lies at 0x1000), and every
# piece at the start of a partition so that flashcp, which writes from a
# partition's first byte, can place the same data at the same places. The
# file-system entry crosses from rootfs-a into rootfs-b.
erase_size=4096
layout_names=(lead boot spare conf kernel rootfs-a rootfs-b)
layout_sizes=(0x1000 0x1000 0x7e000 0x40000 0x300000 0x400000 0x280000)

# --- The programs ---------------------------------------------------------------------
# One board run at a time: runs share build/board/.
source "$root/board/lock.sh"
board_lock "$root/build/board"
"$root/board/prepare.sh" >&2

# The updater, floor and measure: the arm preset builds all three, on
# the product's toolchain and link setup (static, musl).
fwupdate=${FWUPDATE:-$root/build/arm/fwupdate}
(cd "$root"
 [[ -f build/arm/build.ninja ]] || cmake --preset arm
 if [[ -z ${FWUPDATE:-} ]]; then
   cmake --build --preset arm
 else
   cmake --build --preset arm --target floor measure
 fi) >&2
table=$(dirname "$fwupdate")/image/reference_table.bin
[[ -f $table ]] || table=$root/build/arm/image/reference_table.bin
if ! cmp -s "$table" "$root/build/arm/image/reference_table.bin"; then
  echo "bench: $table is not the table build/arm's floor carries" >&2
  exit 1
fi
cp "$root/build/arm/bench/floor" "$root/build/arm/bench/measure" "$work/"

# The oracle on the host, for the pieces.
source "$root/board/host-tools.sh"
board_host_tools "$root" "$root/build/board" >&2 || exit $?

# The sealed updater of the reference table, and its two copies for the
# digest pass.
if [[ -n ${FWUPDATE_SEALED:-} ]]; then
  sealed=$FWUPDATE_SEALED
  sealed_table=""
else
  BOARD_TOOLS=$(dirname "$chip_trace") BOARD_FWPACK=$fwpack
  export BOARD_TOOLS BOARD_FWPACK
  "$root/board/run.sh" --updaters reference-sealed > "$work/updaters.log" 2>&1 ||
    { cat "$work/updaters.log" >&2; exit 1; }
  read -r _ _ sealed sealed_table _ < <(grep '^updater reference-sealed ' "$work/updaters.log")
fi

# flashcp and strace from Debian's armhf packages, taken apart.
tools=$work/armhf
source "$root/bench/armhf-tools.sh"
bench_armhf_tools "$tools"

# --- The pieces -------------------------------------------------------------------------
# One line a piece from the oracle: DEV START_OFF ERASE_LEN DATA_OFF LEN FILE.
run=$work/run
in=$run/in
rm -rf "$run"
mkdir -p "$in/data" "$in/armhf"
payload_bytes=$(( $(stat -c %s "$table") - 512 ))
oracle_layout=""
for i in "${!layout_sizes[@]}"; do
  oracle_layout+="${oracle_layout:+,}${layout_sizes[i]}(${layout_names[i]})"
done
source "$root/bench/pieces.sh"
bench_pieces "$board_check" "$table" "$erase_size" "$oracle_layout" \
  "$in/data" "$in/pieces" || exit 1
data_bytes=$(awk '{ n += $5 } END { print n + 0 }' "$in/pieces")

total=0 parts=""
for i in "${!layout_sizes[@]}"; do
  total=$((total + layout_sizes[i]))
  parts+="${parts:+,}$((layout_sizes[i] / 1024))k(${layout_names[i]})"
done
cp "$fwupdate" "$in/fwupdate"
cp "$sealed" "$in/sealed"
if [[ -z $sealed_table ]]; then
  # The table of a given sealed updater: its .image.table section.
  sealed_table=$work/sealed-table.bin
  arm-linux-gnueabi-objcopy -O binary --only-section=.image.table \
    "$sealed" "$sealed_table"
fi
source "$root/bench/seal-copies.sh"
seal_copies "$sealed" "$sealed_table" "$in" || exit 1
extent_bytes=$(awk '{ n += $3 } END { print n }' "$in/pieces")
cp "$work/floor" "$work/measure" "$in/"
cp "$tools/usr/sbin/flashcp" "$tools/usr/bin/strace" "$in/"
cp "$tools/lib/arm-linux-gnueabihf/ld-linux-armhf.so.3" \
   "$tools/lib/arm-linux-gnueabihf/libc.so.6" "$in/armhf/"
install -m 755 "$bench/guest-bench.sh" "$in/bench"
echo "$erase_size" > "$in/erase_size"
echo "bench bench $((total / 1024)) $((erase_size / 1024)) $parts" > "$in/scenarios"
# The flash before the run: anything but erased.
head -c "$total" /dev/zero | tr '\0' '\125' > "$in/pattern.bin"

# --- The board -------------------------------------------------------------------------
# boot CLOCK ROUNDS [QEMU_ARGS...]: one boot through board/boot.sh; its
# report is out-CLOCK/bench/report.
boot_script=$root/board/boot.sh
boot() {
  local clock=$1 count=$2
  shift 2
  local out=$work/out-$clock
  rm -rf "$out"
  echo "$count" > "$in/rounds"
  say "booting the board ($clock clock): $count rounds"
  "$boot_script" "$run" "$@" >&2
  mv "$run/out" "$out"
  local report=$out/bench/report
  if [[ ! -s $report ]]; then
    echo "bench: the board wrote no report" >&2
    exit 1
  fi
  if grep -q '^check .* bad ' "$report"; then
    grep '^check .* bad ' "$report" >&2
    echo "bench: a program left wrong data on the flash" >&2
    exit 1
  fi
  # The digest copies must be refused (255), every other run succeed.
  if awk '$1 == "run" && $6 != ($3 ~ /^digest-/ ? 255 : 0) { bad = 1 }
          END { exit !bad }' "$report"; then
    grep '^run ' "$report" >&2
    echo "bench: a program failed" >&2
    exit 1
  fi
}
if ((rounds > 0)); then
  boot wall "$rounds"
fi
boot counted "$counted_rounds" -icount shift=1

# --- Figures -----------------------------------------------------------------------------
# figures TITLE REPORT [COUNTED]: the table of one boot; its last line is
# the ratios. With COUNTED (guest instructions, 2 ns each) the
# instructions and the sealed updater's figures too.
figures() {
  LC_ALL=C awk -v title="$1" -v counted="${3:-0}" -v payload="$seal_payload_bytes" \
      -v extent="$extent_bytes" '
function number(text,   v, i, c) {
  if (text !~ /^0x/)
    return text + 0
  v = 0
  for (i = 3; i <= length(text); i++) {
    c = index("0123456789abcdef", tolower(substr(text, i, 1)))
    v = v * 16 + c - 1
  }
  return v
}
function median(list,   n, a, i, j, t) {
  n = split(list, a, " ")
  for (i = 2; i <= n; i++)
    for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; j--) {
      t = a[j]; a[j] = a[j - 1]; a[j - 1] = t
    }
  return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
# Instructions, in millions, of a guest time in microseconds.
function mi(us) { return us * 500 / 1e6 }
$1 == "run" {
  us[$3] = us[$3] " " $4; kib[$3] = kib[$3] " " $5
  if ($3 == "floor") rounds++
}
$1 == "start" { start_us = $3 }
$1 == "trace" { prog = $2; next }
$1 == "|" {
  line = substr($0, 3)
  if (line ~ /^\+\+\+|^---/) next
  calls[prog]++
  if (line ~ /MEMERASE/) {
    s = line; sub(/.*length=/, "", s); sub(/[},].*/, "", s)
    erased[prog] += number(s)
    erases[prog]++
  }
  if (prog == "fwupdate") {
    if (line ~ /^open(at)?\(.*"\/dev\/mtd/) { inpiece = 1; n = 0 }
    if (inpiece) n++
    if (inpiece && line ~ /^close\(/) {
      inpiece = 0; piece_calls = piece_calls " " n; in_pieces += n
    }
  }
}
END {
  printf "%s, %d rounds:\n", title, rounds
  printf "  %-14s %10s %10s %10s %s%14s %7s %9s\n", "program", "median ms",
         "min ms", "max ms", counted ? "   M instr " : "",
         "bytes erased", "erases", "syscalls"
  split("floor fwupdate flashcp sealed-s1 compare-s1 sealed-s2 compare-s2 digest-damaged digest-none", order, " ")
  for (k = 1; k in order; k++) {
    p = order[k]
    if (!(p in us)) continue
    m[p] = median(us[p])
    n = split(us[p], a, " "); lo = hi = a[1]
    for (i = 2; i <= n; i++) { if (a[i] + 0 < lo + 0) lo = a[i]; if (a[i] + 0 > hi + 0) hi = a[i] }
    printf "  %-14s %10.1f %10.1f %10.1f ", p, m[p] / 1000, lo / 1000, hi / 1000
    if (counted) printf "%10.1f ", mi(m[p])
    if (p ~ /^digest-/) printf "%14s %7s %9s\n", "-", "-", "-"
    else printf "%14d %7d %9d\n", erased[p], erases[p], calls[p]
  }
  printf "  fwupdate system calls per piece:%s (%d of its %d)\n",
         piece_calls, in_pieces, calls["fwupdate"]
  printf "  peak memory (VmHWM, median): fwupdate %d KiB, floor %d KiB, flashcp %d KiB",
         median(kib["fwupdate"]), median(kib["floor"]), median(kib["flashcp"])
  if ("sealed-s2" in us)
    printf ", sealed %d KiB", median(kib["sealed-s2"])
  printf "\n"
  printf "  flashcp: %.1f ms of its time is starting %d processes (flashcp -V as often)\n",
         start_us / 1000, erases["flashcp"]
  if (erased["fwupdate"] != erased["floor"])
    printf "  bytes erased: fwupdate %d, floor %d: NOT EQUAL\n",
           erased["fwupdate"], erased["floor"]
  if ("sealed-s1" in us && (erased["sealed-s1"] != erased["floor"] ||
                            erased["sealed-s2"] != 0))
    printf "  bytes erased: sealed %d in S1 and %d in S2, floor %d: NOT AS THE FLOOR\n",
           erased["sealed-s1"], erased["sealed-s2"], erased["floor"]
  if (counted && "sealed-s1" in us) {
    digest = m["digest-damaged"] - m["digest-none"]
    compare = m["compare-s2"]
    printf "  the sealed updater, in guest instructions (M: millions):\n"
    printf "    digest pass (digest-damaged less digest-none): %.1f M, %.1f per payload byte (%d bytes; target <= 40)\n",
           mi(digest), mi(digest) * 1e6 / payload, payload
    printf "    read-and-compare pass (compare-s2, the whole floor run): %.1f M, %.2f per byte read (%d bytes)\n",
           mi(compare), mi(compare) * 1e6 / extent, extent
    printf "    S2: sealed %.1f M against read-and-compare + digest %.1f M: %.2fx (target <= 1.25)\n",
           mi(m["sealed-s2"]), mi(compare + digest), m["sealed-s2"] / (compare + digest)
    printf "    S1: sealed %.1f M against fwupdate + digest + verify read (read-and-compare) %.1f M: %.2fx (target <= 1.05)\n",
           mi(m["sealed-s1"]), mi(m["fwupdate"] + digest + compare),
           m["sealed-s1"] / (m["fwupdate"] + digest + compare)
  }
  printf "fwupdate/floor: %.2f  fwupdate/flashcp: %.2f",
         m["fwupdate"] / m["floor"], m["fwupdate"] / m["flashcp"]
  if (counted && "sealed-s1" in us)
    printf "  sealed S2/(compare+digest): %.2f  sealed S1/(fwupdate+digest+compare): %.2f",
           m["sealed-s2"] / (compare + digest),
           m["sealed-s1"] / (m["fwupdate"] + digest + compare)
  printf "\n"
}' "$2"
}

pieces=$(wc -l < "$in/pieces")
echo "The reference table on $pieces pieces ($((data_bytes)) data bytes of a" \
     "$payload_bytes-byte payload, $((payload_bytes / 1024)) KiB)," \
     "$((erase_size / 1024)) KiB erase blocks, layout $parts"
if ((rounds > 0)); then
  wall=$(figures "Wall clock on the emulated board (moves with the host's load)" \
            "$work/out-wall/bench/report")
  echo "$wall" | sed '$s/^/  by wall clock: /'
fi
figures "Guest instructions (qemu -icount shift=1: 2 ns each, deterministic)" \
        "$work/out-counted/bench/report" 1
