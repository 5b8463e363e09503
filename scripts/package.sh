#!/usr/bin/env bash
# Makes the package for Windows users, build/dist/QuorvelFloppyCreator-<version>.zip:
# the .exe, a read-me for Windows and SHA256SUMS (with the floppy image's
# SHA-256). Two runs give the same bytes.
# With --image FILE (and build.sh's --skip-boot-check, --skip-fat-check) the
# image is checked, the creator built around it and the zip named
# QuorvelFloppyCreator-<version>-<image name>.zip.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh"
exec bash "$top/scripts/build.sh" --main-job --package "$@"
