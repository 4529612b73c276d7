#!/usr/bin/env bash
# Every test: unit, end-to-end on the simulated flash, fault matrix and
# interrupted updates, the host tools, the ARM unit tests under qemu user
# mode, the sanitizer run, a short fuzzing pass, and the scenarios on the
# emulated ARM boards. Installs what it needs.
#
#   bash scripts/test.sh           every test (what CI runs)
#   bash scripts/test.sh --quick   the edit-build-test loop: the formatting
#                                  and script checks, the host build and
#                                  its tests but the emulated boards and
#                                  the long fault sweeps (label sweep)
#
# ctest runs as many tests at once as there are cores; the board tests
# take turns among themselves (they share build/board/). They are the
# longest path, so they get the machine first: the boards' preparation
# (kernel, modules, initramfs) runs beside the build of the host tools
# they use, the board tests start as soon as both are done, in the
# background, and the other steps (the rest of the host build included)
# run beside them at a lower priority (nice 10), U-Boot's build among
# them (the first board test that boots from the flash waits for it).
# Their output comes at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
quick=0
case ${1:-} in
  --quick) quick=1 ;;
  '') ;;
  *) echo "usage: bash scripts/test.sh [--quick]" >&2; exit 2 ;;
esac
jobs=$(nproc)
started=$SECONDS
elapsed() { echo "$(((SECONDS - started) / 60)) min $(((SECONDS - started) % 60)) s"; }
step() { printf '\n== %s (at %s)\n' "$*" "$(elapsed)"; }
finished() { printf '\n== done in %s\n' "$(elapsed)"; }

bash scripts/install-deps.sh

step "formatting (clang-format, .clang-format)"
git ls-files '*.cc' '*.h' '*.c' | xargs clang-format --dry-run --Werror
echo "formatted as checked in"

step "shell scripts (shellcheck)"
git ls-files -z '*.sh' .ci/run | xargs -0 shellcheck -x
echo "shellcheck-clean"

if (( quick )); then
  step "host build: unit, e2e, faults without the sweeps, tools"
  cmake --preset host > /dev/null
  cmake --build --preset host
  ctest --preset host -j"$jobs" -LE 'board|sweep'
  finished
  exit 0
fi

# The boards' preparation, in the background, under the boards' lock.
mkdir -p build
prepare_log=$root/build/board-prepare.log
setsid bash -c 'source board/lock.sh && board_lock build/board &&
  board/prepare.sh' > "$prepare_log" 2>&1 &
prepare_pid=$!
board_pid=
uboot_pid=
trap '[[ -z $prepare_pid ]] || kill -- -"$prepare_pid" 2> /dev/null || true
      [[ -z $board_pid ]] || kill -- -"$board_pid" 2> /dev/null || true
      [[ -z $uboot_pid ]] || kill -- -"$uboot_pid" 2> /dev/null || true' EXIT
echo "the boards' preparation started in the background (build/board-prepare.log)"

step "host build: the board's tools"
cmake --preset host -DFWUPDATE_BOARD=ON > /dev/null
cmake --build --preset host --target board_check chip_trace fwpack fwpreview

step "the boards' preparation"
prepare_status=0
wait "$prepare_pid" || prepare_status=$?
prepare_pid=
tail -n 3 "$prepare_log"
if (( prepare_status )); then
  cat "$prepare_log"
  echo "the boards' preparation failed (status $prepare_status)" >&2
  exit 1
fi

# U-Boot, in the background at the lower priority, under its own lock.
setsid nice -n 10 board/uboot-build.sh > "$root/build/uboot-build.log" 2>&1 &
uboot_pid=$!

# The board tests, one at a time (RESOURCE_LOCK), in the background, in
# a process group of their own: a failing step stops them, qemu included.
# The gtest executables are not built yet: this ctest lists each as
# NOT_BUILT (no label, so not run) and discovers no test list.
# Their whole output, each script's timed steps among it, goes to
# board-tests.log; the summary is shown at the end, all of it when one fails.
board_log=$root/build/host/board-tests.log
setsid ctest --preset host -j"$jobs" -L board -V > "$board_log" 2>&1 &
board_pid=$!
echo "board tests started in the background at $(elapsed) (build/host/board-tests.log)"
# Everything from here on yields the processor to them.
renice -n 10 -p $$ > /dev/null

step "host build: unit, e2e, faults and tools"
cmake --build --preset host
# The gtest lists are discovered when ctest first reads them and written
# to files; two ctest runs discovering at once would read each other's
# half-written lists. One listing first, so that the next runs only read
# them.
ctest --preset host -N > /dev/null

step "host tests but the board's"
ctest --preset host -j"$jobs" -LE board

step "the same tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --preset asan > /dev/null
cmake --build --preset asan
# The seal's bit-flip sweep runs 4,512 updaters through the same checks;
# under the sanitizers it would take a quarter of an hour for nothing the
# host run and its quick share here (label e2e) do not already show.
ctest --preset asan -j"$jobs" -E 'SealFlipSweep'

step "ARM unit tests under qemu user mode"
cmake --preset arm-tests > /dev/null
cmake --build --preset arm-tests
ctest --preset arm-tests -j"$jobs"

step "the product: static ARM updater"
cmake --preset arm > /dev/null
cmake --build --preset arm

step "short fuzzing pass"
CC=clang CXX=clang++ cmake -S fuzz -B build/fuzz -G Ninja > /dev/null
cmake --build build/fuzz
ctest --test-dir build/fuzz -j"$jobs" -L fuzz --output-on-failure

step "board tests (emulated ARM boards)"
# A failed U-Boot build shows in the board tests that need it (they
# build it again and fail there); its log is kept.
wait "$uboot_pid" || echo "U-Boot's background build failed (build/uboot-build.log)"
uboot_pid=
board_status=0
wait "$board_pid" || board_status=$?
board_pid=
if (( board_status )); then
  cat "$board_log"
else
  grep -E '^ *[0-9]+/[0-9]+ Test +#|tests passed|sec\*proc|Total Test time' "$board_log"
fi
finished
exit "$board_status"
