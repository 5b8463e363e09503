#!/usr/bin/env bash
# The main job: checks everything that can refuse what you asked for (and a
# device must be confirmed) before anything else happens, installs what is
# missing, builds the image, the program and its driver, and runs it under
# Wine with drive A: mapped to build/wine/runs/main-job/floppy.img, a file of
# yours or a device.
# bash scripts/run.sh --help tells the options.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if ! command -v python3 >/dev/null; then
  bash "$top/scripts/install-deps.sh" --main-job
fi
exec python3 "$top/tools/mainjob/main-job.py" "$@"
