#!/bin/sh
# Runs on the emulated board as the updater of the bench scenario, with
# the bench layout loaded and /in holding: fwupdate, floor, measure,
# flashcp and strace (armhf) with their runtime under armhf/, pieces (one
# line per piece: device erase_start erase_len data_off len file), the
# piece files under data/, and rounds. When /in/sealed is there (a sealed
# updater of the same update), also: sealed, and digest-damaged and
# digest-none, two copies of it refused before any device (after the
# whole digest, and at once).
#
# Each round, in this order: floor, fwupdate, then on the flash they
# left (the update in place) sealed-s2 and compare-s2 (the floor's -d
# mode: read and compare, nothing to write); then on old flash (every
# piece's blocks erased and written with the pattern, not timed)
# sealed-s1, and again compare-s1; flashcp; digest-damaged and
# digest-none.
#
# Prints to standard output, for bench/run.sh to read:
#   check PROGRAM ok|bad PIECE     (after each program's first run)
#   run ROUND PROGRAM MICROSECONDS PEAK_KIB EXIT
#   start flashcp MICROSECONDS     (flashcp -V once per piece)
#   trace PROGRAM                  then the program's strace, each line
#   | ...                          prefixed with "| "

# measure's answer and the floor's arguments are split into words on
# purpose.
# shellcheck disable=SC2046,SC2086
PATH=/bin
export PATH
bb=/bin/busybox

$bb mkdir -p /lib/arm-linux-gnueabihf
$bb cp /in/armhf/* /lib/arm-linux-gnueabihf/
$bb ln -sf arm-linux-gnueabihf/ld-linux-armhf.so.3 /lib/ld-linux-armhf.so.3

$bb mkdir -p /tmp
rounds=$(cat /in/rounds)
block=$(cat /in/erase_size)
# shellcheck disable=SC2016 # the awk program's own fields
floor_args=$($bb awk '{ printf "%s:%s:%s:%s:%s ", $1, $2, $3, $4, $5 }' /in/pieces)

# old_flash: every piece's erase extent holds the old pattern again
# (flashcp erases the blocks its file needs, then writes it).
old_flash() {
  while read -r dev start erase_len _ _ _; do
    $bb head -c "$erase_len" /in/pattern.bin > /tmp/old.bin
    /in/flashcp /tmp/old.bin "$dev" < /dev/null
  done < /in/pieces
  $bb rm -f /tmp/old.bin
}

# check PROGRAM: every piece's data is on its device at its place.
check() {
  while read -r dev start _ _ len file; do
    if $bb dd if="$dev" bs=4096 skip=$((start / 4096)) \
          count=$(((len + 4095) / 4096)) 2>/dev/null |
        $bb head -c "$len" | $bb cmp -s - "/in/data/$file"; then
      echo "check $1 ok $file"
    else
      echo "check $1 bad $file"
    fi
  done < /in/pieces
}

# run_floor, run_fwupdate, run_flashcp ROUND; run_compare, run_sealed,
# run_digest ROUND NAME: one timed run each.
run_floor() {
  set -- "$1" $(/in/measure /in/floor $floor_args 2>&1)
  echo "run $1 floor $2 $3 $4"
}
run_fwupdate() {
  set -- "$1" $(/in/measure /in/fwupdate 2>&1)
  echo "run $1 fwupdate $2 $3 $4"
}
run_compare() {
  set -- "$1" "$2" $(/in/measure /in/floor -d $block $floor_args 2>&1)
  echo "run $1 $2 $3 $4 $5"
}
run_sealed() {
  set -- "$1" "$2" $(/in/measure /in/sealed 2>&1)
  echo "run $1 $2 $3 $4 $5"
}
run_digest() {
  set -- "$1" "$2" $(/in/measure "/in/$2" 2>&1)
  echo "run $1 $2 $3 $4 $5"
}
run_flashcp() {
  total_us=0 peak=0 status=0
  while read -r dev start _ _ len file; do
    set -- $(/in/measure /in/flashcp "/in/data/$file" "$dev" 2>&1 < /dev/null)
    total_us=$((total_us + $1))
    [ "$2" -gt "$peak" ] && peak=$2
    [ "$3" -ne 0 ] && status=$3
  done < /in/pieces
  echo "run $round flashcp $total_us $peak $status"
}

sealed=0
[ -x /in/sealed ] && sealed=1

round=1
while [ "$round" -le "$rounds" ]; do
  for program in floor fwupdate; do
    "run_$program" "$round"
    [ "$round" -eq 1 ] && check "$program"
  done
  if [ "$sealed" -eq 1 ]; then
    run_sealed "$round" sealed-s2
    run_compare "$round" compare-s2
    old_flash
    run_sealed "$round" sealed-s1
    [ "$round" -eq 1 ] && check sealed-s1
    old_flash
    run_compare "$round" compare-s1
    [ "$round" -eq 1 ] && check compare-s1
  fi
  run_flashcp "$round"
  [ "$round" -eq 1 ] && check flashcp
  if [ "$sealed" -eq 1 ]; then
    run_digest "$round" digest-damaged
    run_digest "$round" digest-none
  fi
  round=$((round + 1))
done

# The cost of starting flashcp alone (exec, dynamic loading), once per
# piece as in its runs.
start_us=0
while read -r dev start _ _ len file; do
  set -- $(/in/measure /in/flashcp -V 2>&1 < /dev/null)
  start_us=$((start_us + $1))
done < /in/pieces
echo "start flashcp $start_us"

trace() {
  echo "trace $1"
  $bb sed 's/^/| /' /tmp/trace
}
/in/strace -o /tmp/trace /in/floor $floor_args > /dev/null
trace floor
/in/strace -o /tmp/trace /in/fwupdate > /dev/null
trace fwupdate
if [ "$sealed" -eq 1 ]; then
  /in/strace -o /tmp/trace /in/sealed > /dev/null
  trace sealed-s2
  /in/strace -o /tmp/trace /in/floor -d $block $floor_args > /dev/null
  trace compare-s2
  old_flash
  /in/strace -o /tmp/trace /in/sealed > /dev/null
  trace sealed-s1
  old_flash
  /in/strace -o /tmp/trace /in/floor -d $block $floor_args > /dev/null
  trace compare-s1
fi
: > /tmp/trace.all
while read -r dev start _ _ len file; do
  /in/strace -o /tmp/trace /in/flashcp "/in/data/$file" "$dev" > /dev/null < /dev/null
  $bb cat /tmp/trace >> /tmp/trace.all
done < /in/pieces
$bb mv /tmp/trace.all /tmp/trace
trace flashcp
