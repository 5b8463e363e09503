#!/usr/bin/env bash
# Builds the floppy image and the program a second time from scratch, in
# another folder, and compares them byte for byte with the main build: the
# bytes depend neither on the time nor on the folder. The second program is
# built as a vendor's creator is, around a raw image given by its path, in a
# build root of its own. (The zip is the same bytes for the same .exe: its
# entries carry a fixed time stamp, and package.sh twice is a Wine test.)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build"
again="$build/reproduce"
rm -rf "$again"

echo "reproducibility: building the floppy image again from scratch in $again/native"
cmake -S "$top" -B "$again/native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$again/native" --target floppy-image >/dev/null
echo "reproducibility: building the program again from scratch in $again/windows"
cmake -S "$top" -B "$again/windows" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-i686.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCRYPTOPP_MINGW_ROOT="$build/deps/cryptopp-mingw" \
  -DQUORVEL_RAW_IMAGE="$again/native/image/FloppyImage.img" \
  -DQUORVEL_PACK_IMAGE="$again/native/image/pack-image" -DQUORVEL_BUILD_ROOT="$again" >/dev/null
cmake --build "$again/windows" --target QuorvelFloppyCreator >/dev/null

status=0
for pair in "native/image/FloppyImage.img" "native/image/FloppyImage.gzp" "windows/src/QuorvelFloppyCreator.exe"; do
  if cmp -s "$build/$pair" "$again/$pair"; then
    echo "reproducible: $pair ($(stat -c %s "$build/$pair") bytes)"
  else
    echo "NOT reproducible: $pair" >&2
    status=1
  fi
done
rm -rf "$again"
exit $status
