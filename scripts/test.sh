#!/usr/bin/env bash
# Every test: installs what is missing, checks the formatting, builds the
# native tests and the Windows programs, then runs side by side, each in the
# background with its log in build/test-logs/: the native tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, the ThreadSanitizer build
# and its tests, and the reproducibility check; and the Wine tests on the
# real program. Each failure is reported at the end, with its log; the
# script fails if any part failed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
begun=$SECONDS

bash scripts/install-deps.sh
bash scripts/check-format.sh
bash scripts/build.sh

jobs=$(nproc)
logs=build/test-logs
rm -rf "$logs"
mkdir -p "$logs"
pids=() names=()
beside() { # NAME COMMAND...: in the background, its output and its time in $logs
  local name=$1
  shift
  (
    start=$SECONDS status=0
    "$@" >"$logs/$name.log" 2>&1 || status=$?
    echo $((SECONDS - start)) >"$logs/$name.seconds"
    exit $status
  ) &
  pids+=($!) names+=("$name")
}

# Background commands ignore Ctrl-C: on a signal, end them and what they started.
stop_beside() { # PID...
  local pid
  for pid in "$@"; do
    # shellcheck disable=SC2046
    stop_beside $(ps -o pid= --ppid "$pid")
    kill "$pid" 2>/dev/null || true
  done
}
trap 'stop_beside "${pids[@]}"; exit 129' HUP
trap 'stop_beside "${pids[@]}"; exit 130' INT
trap 'stop_beside "${pids[@]}"; exit 143' TERM

thread_tests() {
  # The random soak runs under the two sanitizers above; here only the threads matter.
  bash scripts/build.sh --tsan-only &&
    TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/native-tsan --output-on-failure -j"$jobs" -E WriterSoakTest
}

echo "== side by side: the native tests, the thread sanitizer's build and tests, the reproducibility check;" \
  "logs in $logs/"
beside native-address-undefined ctest --test-dir build/native --output-on-failure -j"$jobs"
beside native-thread thread_tests
beside reproducibility bash scripts/check-reproducible.sh

echo "== Wine tests on the real program (a few minutes)"
failed=()
wine_begun=$SECONDS
ctest --test-dir build/windows --output-on-failure -j"$jobs" || failed+=(wine)
echo "wine: $([ ${#failed[@]} -eq 0 ] && echo passed || echo FAILED) in $((SECONDS - wine_begun)) s"

for i in "${!pids[@]}"; do
  name=${names[$i]} status=0
  wait "${pids[$i]}" || status=$?
  if [ $status -eq 0 ]; then
    echo "$name: passed in $(cat "$logs/$name.seconds") s"
  else
    failed+=("$name")
    echo "== $name FAILED (exit code $status); its log, $logs/$name.log:"
    cat "$logs/$name.log"
    echo "== end of $name"
  fi
done

took=$((SECONDS - begun))
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]} (above); $((took / 60)) min $((took % 60)) s in all" >&2
  exit 1
fi
echo "every test passed; $((took / 60)) min $((took % 60)) s in all"
