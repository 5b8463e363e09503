#!/usr/bin/env bash
# Installs every build and test dependency from Debian's package registry.
# Quick when everything is already there: it only calls apt-get when a package is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang-format
  g++-mingw-w64-i686 binutils-mingw-w64-i686 mingw-w64-i686-dev
  libcrypto++-dev libgtest-dev libgmock-dev googletest
  nasm mtools dosfstools qemu-system-x86
  xvfb xauth imagemagick x11-utils
  wine wine32:i386 fonts-wine
  fuse3 python3-fusepy
  dpkg-dev python3
)

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

missing=()
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  as_root dpkg --add-architecture i386
  need_update=1
fi
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

# Source entries mirror the binary entries this machine already uses.
ensure_deb_src() {
  local src=/etc/apt/sources.list.d/quorvel-deb-src.sources
  [ -f "$src" ] && return 0
  local found=0 tmp
  tmp=$(mktemp)
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed -n '/^Types:/,/^$/p' /etc/apt/sources.list.d/debian.sources |
      awk 'BEGIN{RS="";FS="\n"} /Types:.*deb/ && !/deb-src/ {gsub(/Types: *deb/,"Types: deb-src"); print $0 "\n"}' >"$tmp"
    [ -s "$tmp" ] && found=1
  fi
  if [ $found -eq 0 ] && [ -f /etc/apt/sources.list ]; then
    grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' >"$tmp" || true
    if [ -s "$tmp" ]; then src=/etc/apt/sources.list.d/quorvel-deb-src.list; found=1; fi
  fi
  if [ $found -eq 1 ]; then as_root cp "$tmp" "$src"; need_update=1; fi
  rm -f "$tmp"
}
ensure_deb_src

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing from Debian's packages (once; later runs skip this): ${missing[*]}"
fi
if [ ${#missing[@]} -gt 0 ] || [ "${need_update:-0}" = 1 ]; then
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -q
fi
if [ ${#missing[@]} -gt 0 ]; then
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
