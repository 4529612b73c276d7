#!/usr/bin/env bash
# The main job: builds the example update into a static ARM updater as a
# user does (tools/build-update.sh; sealed), boots the SPI NOR board (a
# real SPI NOR driver and an emulated chip) and runs the updater twice on
# the chip's MTD partitions: the first run writes the update, the second
# finds every block in place and erases and programs nothing. Shows both
# reports, what landed where, and the chip's own count of its work.
# Installs what it needs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
exec "$root/board/spinor-run.sh" --demo
