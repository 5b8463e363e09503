#!/usr/bin/env bash
# Builds Crypto++ for i686 MinGW from Debian's source package of the same
# version as the native libcrypto++-dev, once: the result is cached.
# usage: build-cryptopp-mingw.sh DEST
set -euo pipefail
dest=$1
version=$(dpkg-query -W -f='${Version}' libcrypto++-dev)
stamp="$dest/.version"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$version" ] && [ -f "$dest/lib/libcrypto++.a" ]; then
  exit 0
fi

work="$dest.work"
rm -rf "$work" "$dest"
mkdir -p "$work"
(cd "$work" && apt-get source --download-only "libcrypto++=$version" >/dev/null &&
  dpkg-source --no-check -x ./*.dsc src >/dev/null)

# No assembler or SIMD paths: the program must run on the processors that
# Windows 95 ran on, and it only needs the deflate decoder.
make -C "$work/src" -f GNUmakefile -j"$(nproc)" static \
  CXX=i686-w64-mingw32-g++ AR=i686-w64-mingw32-ar RANLIB=i686-w64-mingw32-ranlib \
  CXXFLAGS="-O2 -DNDEBUG -DCRYPTOPP_DISABLE_ASM -ffunction-sections -fdata-sections" >"$work/make.log" 2>&1 ||
  { tail -n 30 "$work/make.log"; exit 1; }

mkdir -p "$dest/include/cryptopp" "$dest/lib"
cp "$work/src"/*.h "$dest/include/cryptopp/"
cp "$work/src/libcrypto++.a" "$dest/lib/"
rm -rf "$work"
echo "$version" >"$stamp"
