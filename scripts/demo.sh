#!/usr/bin/env bash
# The main job: builds the static ARM updater with the reference table,
# boots the emulated ARM board, runs the updater on its MTD partitions and
# shows the report and what landed where. Installs what it needs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
exec "$root/board/demo.sh"
