#!/usr/bin/env bash
# Every test: unit, end-to-end on the simulated flash, fault matrix and
# interrupted updates, the host tools, the ARM unit tests under qemu user
# mode, the sanitizer run, a short fuzzing pass, and the scenarios on the
# emulated ARM board. Installs what it needs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh

step() { printf '\n== %s\n' "$*"; }

step "formatting (clang-format, .clang-format)"
git ls-files '*.cc' '*.h' '*.c' | xargs clang-format --dry-run --Werror
echo "formatted as checked in"

step "shell scripts (shellcheck)"
git ls-files -z '*.sh' .ci/run | xargs -0 shellcheck -x
echo "shellcheck-clean"

step "host build: unit, e2e, faults, tools and board tests"
cmake --preset host -DFWUPDATE_BOARD=ON > /dev/null
cmake --build --preset host
ctest --preset host

step "the same tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --preset asan > /dev/null
cmake --build --preset asan
ctest --preset asan

step "ARM unit tests under qemu user mode"
cmake --preset arm-tests > /dev/null
cmake --build --preset arm-tests
ctest --preset arm-tests

step "the product: static ARM updater"
cmake --preset arm > /dev/null
cmake --build --preset arm

step "short fuzzing pass"
CC=clang CXX=clang++ cmake -S fuzz -B build/fuzz -G Ninja > /dev/null
cmake --build build/fuzz
ctest --test-dir build/fuzz -L fuzz --output-on-failure
