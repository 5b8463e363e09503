#!/usr/bin/env bash
# Makes the package for Windows users, build/dist/QuorvelFloppyCreator-<version>.zip:
# the .exe, a read-me for Windows and SHA256SUMS. Two runs give the same bytes.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh"
bash "$top/scripts/build.sh" --main-job
python3 "$top/tools/package.py" "$top/build/windows/src/QuorvelFloppyCreator.exe" \
  "$top/res/QuorvelFloppyCreator.rc" "$top/docs/README-Windows.txt" "$top/build/dist"
