#!/usr/bin/env bash
# Builds everything into build/: the native tools, image and tests
# (build/native, and build/native-tsan with --tsan), Crypto++ for MinGW
# (build/deps) and the Windows programs (build/windows).
# --main-job   only what the main job runs: the packer and the image, the
#              program and the driver that works it.
# --image FILE checks FILE (tools/vendor/check-image.py) and builds only the creator
#              around the bytes that passed, in build/vendor-NAME/ (NAME:
#              FILE's name as tools/vendor/vendor-name.py writes it); the stock build
#              is left as it is.
#              --skip-boot-check and --skip-fat-check skip checks, with a warning.
# --package    also makes the zip for Windows users in build/dist/;
#              --sign-cert CERT --sign-key KEY [--sign-pass-file FILE] sign the
#              .exe in it (tools/vendor/package.py), checked before the build.
# --tsan-only  only build/native-tsan, which shares no folder with the other
#              builds: test.sh builds it beside the Wine tests.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build"

usage() {
  echo "usage: bash scripts/build.sh [--tsan | --main-job] [--package [--sign-cert CERT --sign-key KEY" \
    "[--sign-pass-file FILE]]] [--image FILE [--skip-boot-check] [--skip-fat-check]] | --tsan-only" >&2
  [ $# -eq 0 ] || echo "$*" >&2
  exit 2
}

tsan=0 tsan_only=0 main_job=0 package=0 image= name= skips=() signing=()
while [ $# -gt 0 ]; do
  case $1 in
    --tsan) tsan=1 ;;
    --tsan-only) tsan_only=1 ;;
    --main-job) main_job=1 ;;
    --package) package=1 ;;
    --image) [ $# -ge 2 ] || usage "--image needs a FILE"; image=$2; shift ;;
    --sign-cert | --sign-key | --sign-pass-file)
      [ $# -ge 2 ] || usage "$1 needs a FILE"; signing+=("$1=$2"); shift ;;
    --sign-cert=* | --sign-key=* | --sign-pass-file=*) signing+=("$1") ;;
    --skip-boot-check | --skip-fat-check) skips+=("$1") ;;
    -h | --help) usage ;;
    *) usage "unknown option: $1" ;;
  esac
  shift
done
[ -n "$image" ] || [ ${#skips[@]} -eq 0 ] || usage "${skips[0]} goes with --image FILE"
[ -z "$image" ] || [ $tsan -eq 0 ] || usage "--image builds only the creator; it does not go with --tsan"
[ $package -eq 1 ] || [ ${#signing[@]} -eq 0 ] || usage "${signing[0]%%=*} goes with --package"
[ $tsan_only -eq 0 ] || [ "$tsan$main_job$package$image${skips[*]}${signing[*]}" = 000 ] ||
  usage "--tsan-only goes alone"

# Configures DIR afresh when the options differ from the ones it was made with.
configure() { # DIR ARGS...
  local dir=$1; shift
  local options
  options=$(printf '%q ' "$@")
  if [ ! -f "$dir/CMakeCache.txt" ] || [ "$(cat "$dir/.build-options" 2>/dev/null)" != "$options" ]; then
    echo "configuring $dir"
    cmake --fresh -S "$top" -B "$dir" -G Ninja "$@" >/dev/null
    printf '%s' "$options" >"$dir/.build-options"
  fi
}

build_tsan() {
  configure "$build/native-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_SANITIZERS=thread
  cmake --build "$build/native-tsan" --target quorvel-tests
}
if [ $tsan_only -eq 1 ]; then
  build_tsan
  exit 0
fi

if [ -n "$image" ]; then
  file=$(basename -- "$image")
  name=$(python3 "$top/tools/vendor/vendor-name.py" -- "$image")
  root="$build/vendor-$name"
  raw="$root/image/$file"
else
  root=$build
  raw="$build/native/image/FloppyImage.img"
fi

# package.py's options, one word each: a name may start with a dash.
labels=("${signing[@]}")
[ -z "$image" ] || labels+=("--image-name=$name")
[[ " ${skips[*]} " != *" --skip-boot-check "* ]] || labels+=(--boot-unchecked)
zipping=("$top/tools/vendor/package.py" "$root/windows/src/QuorvelFloppyCreator.exe" "$top/res/Product.h"
  "$top/docs/README-Windows.txt" "$raw" "$build/dist" "${labels[@]}")
if [ $package -eq 1 ]; then
  # The certificate, the key and the zip's name, before minutes of building.
  python3 "${zipping[@]}" --check-only
fi

if [ -n "$image" ]; then
  # Refuses a broken image before anything is built. The build's copy gets
  # exactly the bytes that were checked, and is renewed only when they
  # change: the build notices them whatever the file's time stamp.
  python3 "$top/tools/vendor/check-image.py" "${skips[@]}" --copy-to "$raw" -- "$image"
  echo "building the creator around $image in $root"
fi

configure "$build/native" -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ -n "$image" ]; then
  cmake --build "$build/native" --target pack-image
elif [ $main_job -eq 1 ] || [ $package -eq 1 ]; then
  cmake --build "$build/native" --target floppy-image
else
  cmake --build "$build/native"
fi

if [ $tsan -eq 1 ]; then
  build_tsan
fi

bash "$top/scripts/build-cryptopp-mingw.sh" "$build/deps/cryptopp-mingw"
configure "$root/windows" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-i686.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCRYPTOPP_MINGW_ROOT="$build/deps/cryptopp-mingw" \
  -DQUORVEL_RAW_IMAGE="$raw" \
  -DQUORVEL_PACK_IMAGE="$build/native/image/pack-image" \
  -DQUORVEL_BUILD_ROOT="$root"
if [ -n "$image" ] || [ $main_job -eq 1 ] || [ $package -eq 1 ]; then
  cmake --build "$root/windows" --target QuorvelFloppyCreator qvdriver
else
  cmake --build "$root/windows"
fi
echo "the creator: $root/windows/src/QuorvelFloppyCreator.exe"

if [ $package -eq 1 ]; then
  [ ${#signing[@]} -eq 0 ] || echo "signing the creator with osslsigncode and checking the signature"
  python3 "${zipping[@]}"
fi
