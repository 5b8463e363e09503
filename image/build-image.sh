#!/usr/bin/env bash
# Builds the raw 1.44 MB floppy image, deterministically.
# usage: build-image.sh BOOTSECTOR.bin README.TXT OUT.img
set -euo pipefail
boot=$1 readme=$2 out=$3

# Fixed time stamps and serial number: two builds give the same bytes.
export SOURCE_DATE_EPOCH=1766016000   # 2025-12-18 00:00:00 UTC
export MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=1 TZ=UTC
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

rm -f "$out.tmp"
mformat -C -i "$out.tmp" -f 1440 -v QUORVEL -N 20261218 -B "$boot" ::
cp "$readme" "$tmp/README.TXT"
files=("$tmp/README.TXT")
# Filler in every chunk of the disk, in the generator's order.
mapfile -t filler < <(python3 "$(dirname "$0")/make-filler.py" "$tmp/filler")
files+=("${filler[@]/#/$tmp/filler/}")
touch -d @"$SOURCE_DATE_EPOCH" "${files[@]}"
mcopy -m -i "$out.tmp" "${files[@]}" ::
mv "$out.tmp" "$out"
