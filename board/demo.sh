#!/bin/bash
# The main job, end to end: builds the ARM updater with the reference
# table, boots the emulated board, runs the updater there, shows its
# report as the operator sees it and checks the flash per partition.
set -euo pipefail
exec "$(dirname "$0")/run.sh" --demo "$@"
