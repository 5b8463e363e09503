#!/usr/bin/env bash
# Builds everything into build/: the native tools, image and tests
# (build/native, and build/native-tsan with --tsan), Crypto++ for MinGW
# (build/deps) and the Windows programs (build/windows).
# With --main-job only what the main job runs: the packer and the image, the
# program and the driver that works it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build"
mode=${1:-}

configure() { # DIR ARGS...
  local dir=$1; shift
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S "$top" -B "$dir" -G Ninja "$@" >/dev/null
  fi
}

configure "$build/native" -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ "$mode" = --main-job ]; then
  cmake --build "$build/native" --target floppy-image
else
  cmake --build "$build/native"
fi

if [ "$mode" = --tsan ]; then
  configure "$build/native-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_SANITIZERS=thread
  cmake --build "$build/native-tsan" --target quorvel-tests
fi

bash "$top/scripts/build-cryptopp-mingw.sh" "$build/deps/cryptopp-mingw"
configure "$build/windows" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-i686.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCRYPTOPP_MINGW_ROOT="$build/deps/cryptopp-mingw" \
  -DQUORVEL_PACKED_IMAGE="$build/native/image/FloppyImage.gzp" \
  -DQUORVEL_BUILD_ROOT="$build"
if [ "$mode" = --main-job ]; then
  cmake --build "$build/windows" --target QuorvelFloppyCreator qvdriver
else
  cmake --build "$build/windows"
fi
