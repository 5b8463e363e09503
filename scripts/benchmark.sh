#!/usr/bin/env bash
# Builds, then measures the real program under Wine against references of the same run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh"
bash "$top/scripts/build.sh"
exec python3 "$top/tests/wine/benchmark.py" "$@"
