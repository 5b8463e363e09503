#!/usr/bin/env bash
# Installs from Debian's package registry what the build, the main job and
# the tests need; with --main-job only what running the program takes.
# Quick when everything is already there: it only calls apt-get when a package is missing.
set -euo pipefail

# The main job: the native and the cross compiler, Crypto++ (the native one
# for the packer, the source package for the program), the image tools,
# Wine, Xvfb and its screenshots, and FUSE for a device's pass-through.
main_job=(
  build-essential cmake ninja-build pkg-config
  g++-mingw-w64-i686 binutils-mingw-w64-i686 mingw-w64-i686-dev
  libcrypto++-dev dpkg-dev
  nasm mtools dosfstools
  xvfb xauth imagemagick x11-utils
  wine wine32:i386 fonts-wine
  fuse3 python3-fusepy
  python3 util-linux
)
# The tests and the package add the formatter, GoogleTest, QEMU for the boot
# checks, and osslsigncode and openssl for a signed package.
tests=(clang-format libgtest-dev libgmock-dev googletest qemu-system-x86 osslsigncode openssl)

case "${1:-}" in
  --main-job) packages=("${main_job[@]}") ;;
  "") packages=("${main_job[@]}" "${tests[@]}") ;;
  *) echo "usage: install-deps.sh [--main-job]" >&2; exit 2 ;;
esac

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
