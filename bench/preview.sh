#!/bin/bash
# fwpreview's time against the number of partitions: 4,000, 16,000 and
# 100,000 partitions of 4 KiB, plain, with --svg and sealed (see
# tools/preview_scale.sh). The plan is linear in the partitions; the
# figures show whether it still is. Sets no target.
#   bench/preview.sh [FWPREVIEW]     (default build/host/tools/fwpreview)
set -euo pipefail
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
fwpreview=${1:-$source_dir/build/host/tools/fwpreview}
exec "$source_dir/tools/preview_scale.sh" "$fwpreview" 4000 16000 100000
