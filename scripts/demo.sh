#!/usr/bin/env bash
# The main job: the SPI NOR board boots from its own flash (U-Boot built
# from Debian's source package, slot A), the A/B update built as a user
# builds it (tools/build-update.sh: sealed, bound to the board's
# /proc/mtd) writes slot B and switches U-Boot's environment; the board
# reboots into slot B, the same updater confirms it, and a third run finds
# nothing to do (the chip counts no erase and no programmed byte). Shows
# the three reports and checks each boot. Installs what it needs.
# (board/spinor-run.sh --demo: the example update, twice, with the kernel
# given to qemu.)
# The engine-driven A/B cycle (mender install, reboot, mender commit; a broken slot): board/spinor-mender-ab.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
exec "$root/board/spinor-ab.sh" --demo
