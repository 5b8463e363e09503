#!/usr/bin/env python3
"""Writes the resource scripts of the test variants: one without the embedded
image, one whose image has a wrong CRC-32."""
import os
import sys

rc_path, packed_path, out = sys.argv[1:4]
with open(rc_path) as f:
    script = f.read()
image_line = 'IDR_FLOPPY_IMAGE DIM "FloppyImage.gzp"'
if image_line not in script:
    sys.exit("the resource script no longer names the image as expected")

os.makedirs(os.path.join(out, "without-image"), exist_ok=True)
with open(os.path.join(out, "without-image", "Variant.rc"), "w") as f:
    f.write(script.replace(image_line, ""))

os.makedirs(os.path.join(out, "damaged-image"), exist_ok=True)
with open(os.path.join(out, "damaged-image", "Variant.rc"), "w") as f:
    f.write(script)
with open(packed_path, "rb") as f:
    member = bytearray(f.read())
member[-8] ^= 0xFF  # the CRC-32 of the trailer
with open(os.path.join(out, "damaged-image", "FloppyImage.gzp"), "wb") as f:
    f.write(member)
