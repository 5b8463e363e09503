#!/usr/bin/env bash
# Builds the part of Crypto++ that the unpacking needs, for i686 MinGW, from
# Debian's source package of the same version as the native libcrypto++-dev,
# once: the result is cached.
# usage: build-cryptopp-mingw.sh DEST
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dest=$(realpath -m "$1")
support="$top/tools/build-helpers/cryptopp-subset/UnpackSupport.cpp"

# Gunzip and the filter base classes that the program's own file source and
# sink derive from, and SHA-256 for the image check at START with the
# processor's detection that picks its code: nothing else links into the
# program.
sources=(cryptlib misc allocate algparam fips140 filters queue mqueue gzip zdeflate iterhash sha cpu sse_simd)
# The decoder's and the checksum's loops: at -Os the unpacking took a tenth
# longer, so these two stay at -O2. The rest is built for size: the .exe has
# to fit on a floppy.
fast=(zinflate crc)
flags="-DNDEBUG -ffunction-sections -fdata-sections"
# The library's settings go into its config.h, where the program that
# includes its headers shares them.
# - SHA-256 in the library's SSE2 assembler, which hashed the image in 13 ms
#   where its C++ took 21 ms under Wine. Beyond SSE2 its only SHA-256 is
#   SHA-NI, which no processor here has to test it on; SSSE3 and on would
#   also call for the SIMD objects of the whole library.
# - The assembler only where the system says that it saves the SSE state
#   (OSXSAVE, Windows 7 SP1 on): no probe that runs an SSE2 instruction to see
#   whether it faults. Windows 95, which saves no such state, and every system
#   before Windows 7 SP1 hash in C++.
# - Integer stays out of the parameters: the library's own switch for
#   programs that use no big integers.
settings='#define CRYPTOPP_DISABLE_SSSE3 1
#define CRYPTOPP_NO_CPU_FEATURE_PROBES 1
#define CRYPTOPP_NO_ASSIGN_TO_INTEGER 1'

version=$(dpkg-query -W -f='${Version}' libcrypto++-dev)
recipe="$version $(cat "${BASH_SOURCE[0]}" "$support" | sha256sum | cut -c1-16)"
stamp="$dest/.version"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$recipe" ] && [ -f "$dest/lib/libcrypto++.a" ]; then
  exit 0
fi

echo "building the Crypto++ $version subset for MinGW (once; cached in $dest)"
work="$dest.work"
rm -rf "$work" "$dest"
mkdir -p "$work"
(cd "$work" && apt-get source --download-only "libcrypto++=$version" >/dev/null 2>&1 &&
  dpkg-source --no-check -x ./*.dsc src >/dev/null) ||
  { echo "cannot get the source package of libcrypto++ $version (is there a deb-src entry?)" >&2; exit 1; }

cp "$support" "$work/src/UnpackSupport.cpp"
sed -i "/^#define CRYPTOPP_CONFIG_H/r /dev/stdin" "$work/src/config.h" <<<"$settings"
small=("${sources[@]/%/.o}" UnpackSupport.o)
objects=("${small[@]}" "${fast[@]/%/.o}")
# The makefile's own tests of the compiler stay off: a failed one adds a
# switch such as -DCRYPTOPP_DISABLE_ASM to the library's command line only,
# and the library and the program would no longer agree on its classes.
compile() { # OPTIMISATION OBJECTS...
  local level=$1; shift
  make -C "$work/src" -f GNUmakefile -j"$(nproc)" "$@" DETECT_FEATURES=0 \
    CXX=i686-w64-mingw32-g++ CXXFLAGS="$level $flags" >>"$work/make.log" 2>&1 ||
    { tail -n 30 "$work/make.log"; exit 1; }
}
compile -Os "${small[@]}"
compile -O2 "${fast[@]/%/.o}"

mkdir -p "$dest/include/cryptopp" "$dest/lib"
cp "$work/src"/*.h "$dest/include/cryptopp/"
# A fixed member order and no time stamps: two builds give the same archive.
(cd "$work/src" && i686-w64-mingw32-ar rcsD "$dest/lib/libcrypto++.a" "${objects[@]}")
rm -rf "$work"
echo "$recipe" >"$stamp"
