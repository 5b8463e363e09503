#!/usr/bin/env bash
# Builds everything into build/: the native tools, image and tests
# (build/native, and build/native-tsan with --tsan), Crypto++ for MinGW
# (build/deps) and the Windows programs (build/windows).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build"
tsan=0
[ "${1:-}" = "--tsan" ] && tsan=1

configure() { # DIR ARGS...
  local dir=$1; shift
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S "$top" -B "$dir" -G Ninja "$@" >/dev/null
  fi
}

configure "$build/native" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build/native"

if [ $tsan = 1 ]; then
  configure "$build/native-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_SANITIZERS=thread
  cmake --build "$build/native-tsan" --target quorvel-tests
fi

bash "$top/scripts/build-cryptopp-mingw.sh" "$build/deps/cryptopp-mingw"
configure "$build/windows" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-i686.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCRYPTOPP_MINGW_ROOT="$build/deps/cryptopp-mingw" \
  -DQUORVEL_PACKED_IMAGE="$build/native/image/FloppyImage.gzp" \
  -DQUORVEL_BUILD_ROOT="$build"
cmake --build "$build/windows"
