#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the program under
# Wine with drive A: mapped to build/floppy.img (see tools/main-job.py --help).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh"
bash "$top/scripts/build.sh"
exec python3 "$top/tools/main-job.py" "$@"
