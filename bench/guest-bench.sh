#!/bin/sh
# Runs on the emulated board as the updater of the bench scenario, with
# the bench layout loaded and /in holding: fwupdate, floor, measure,
# flashcp and strace (armhf) with their runtime under armhf/, pieces (one
# line per piece: device erase_start erase_len data_off len file), the
# piece files under data/, and rounds.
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
# shellcheck disable=SC2016 # the awk program's own fields
floor_args=$($bb awk '{ printf "%s:%s:%s:%s:%s ", $1, $2, $3, $4, $5 }' /in/pieces)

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

# run_floor, run_fwupdate, run_flashcp ROUND: one timed update each.
run_floor() {
  set -- "$1" $(/in/measure /in/floor $floor_args 2>&1)
  echo "run $1 floor $2 $3 $4"
}
run_fwupdate() {
  set -- "$1" $(/in/measure /in/fwupdate 2>&1)
  echo "run $1 fwupdate $2 $3 $4"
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

round=1
while [ "$round" -le "$rounds" ]; do
  for program in floor fwupdate flashcp; do
    "run_$program" "$round"
    [ "$round" -eq 1 ] && check "$program"
  done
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
: > /tmp/trace.all
while read -r dev start _ _ len file; do
  /in/strace -o /tmp/trace /in/flashcp "/in/data/$file" "$dev" > /dev/null < /dev/null
  $bb cat /tmp/trace >> /tmp/trace.all
done < /in/pieces
$bb mv /tmp/trace.all /tmp/trace
trace flashcp
