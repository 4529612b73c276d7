#!/usr/bin/env bash
# The main job: builds the static ARM updater with the reference table,
# boots the SPI NOR board (a real SPI NOR driver and an emulated chip),
# runs the updater on the chip's MTD partitions and shows the report, what
# landed where, and the chip's own count of its work. Installs what it
# needs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
exec "$root/board/spinor-run.sh" --demo
