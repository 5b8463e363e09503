#!/usr/bin/env bash
# Every test: installs what is missing, checks the formatting, builds both
# builds, runs the native tests (AddressSanitizer and UndefinedBehaviorSanitizer,
# then ThreadSanitizer), checks that the build is reproducible and runs the
# Wine tests on the real program. A failure of the native tests does not stop
# the reproducibility check; the script fails at the end if either failed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/install-deps.sh
bash scripts/check-format.sh
bash scripts/build.sh --tsan

jobs=$(nproc)
native=0
echo "== native tests, address and undefined-behaviour sanitizers"
ctest --test-dir build/native --output-on-failure -j"$jobs" || native=1
echo "== native tests, thread sanitizer"
# The random soak runs under the two sanitizers above; here only the threads matter.
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/native-tsan --output-on-failure -j"$jobs" -E WriterSoakTest ||
  native=1
echo "== reproducibility"
bash scripts/check-reproducible.sh
[ $native -eq 0 ] || { echo "the native tests failed (above)" >&2; exit 1; }
echo "== Wine tests on the real program"
ctest --test-dir build/windows --output-on-failure
