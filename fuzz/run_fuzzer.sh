#!/bin/bash
# Runs one fuzz target for a bounded time over its seed corpus and fails on
# any finding. New inputs go to WORK_DIR, never into the seed corpus.
#   run_fuzzer.sh FUZZER SEED_DIR WORK_DIR SECONDS [libFuzzer options...]
set -euo pipefail

if (($# < 4)); then
  echo "usage: $0 FUZZER SEED_DIR WORK_DIR SECONDS [options...]" >&2
  exit 2
fi
fuzzer=$1 seeds=$2 work=$3 seconds=$4
shift 4

mkdir -p "$work/corpus" "$work/findings"
log=$work/last_run.log
status=0
# An input that takes more than 10 s counts as a finding: the parse and
# the cut must end.
"$fuzzer" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$work/findings/" "$@" \
  "$work/corpus" "$seeds" >"$log" 2>&1 || status=$?

runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
echo "$(basename "$fuzzer"): ${runs:-?} executions in ${seconds} s," \
  "corpus $(find "$work/corpus" -type f | wc -l) files, exit status $status"
if ((status != 0)); then
  echo "FINDING: the fuzzer stopped with status $status; log follows" >&2
  tail -n 60 "$log" >&2
  ls -l "$work/findings" >&2
  exit 1
fi
echo "findings: 0"
