#!/usr/bin/env python3
"""Draws the program's icon, a 3.5-inch floppy disk, as a .ico file with two
48x48 images: 8 bits per pixel (256-colour palette) and 24 bits per pixel."""
import struct
import sys

SIZE = 48

BODY = (32, 58, 112)
BODY_EDGE = (16, 30, 64)
SHUTTER = (178, 184, 194)
SHUTTER_DARK = (110, 116, 128)
LABEL = (246, 244, 236)
LABEL_LINE = (168, 60, 52)
HUB = (92, 98, 110)


def pixel(x, y):
    """Colour at (x, y) from the top left, or None for transparent."""
    inside = 3 <= x <= 44 and 3 <= y <= 44
    notch = x >= 41 and y <= 6 and (x - 41) > (y - 3)
    if not inside or notch:
        return None
    if x in (3, 44) or y in (3, 44):
        return BODY_EDGE
    if 14 <= x <= 33 and 3 <= y <= 17:  # metal shutter
        if 24 <= x <= 28 and 6 <= y <= 14:
            return SHUTTER_DARK
        return SHUTTER
    if 9 <= x <= 38 and 23 <= y <= 44:  # paper label
        if y in (29, 34, 39) and 12 <= x <= 35:
            return LABEL_LINE
        return LABEL
    if 6 <= x <= 8 and 39 <= y <= 41:  # write-protect hole
        return HUB
    return BODY


def rows():
    return [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]


def and_mask(image):
    data = b""
    stride = ((SIZE + 31) // 32) * 4
    for row in reversed(image):
        out = bytearray(stride)
        for x, colour in enumerate(row):
            if colour is None:
                out[x // 8] |= 0x80 >> (x % 8)
        data += bytes(out)
    return data


def header(bits, colours):
    image_size = SIZE * SIZE * bits // 8
    return struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, bits, 0, image_size, 0, 0, colours, 0)


def image_8bpp(image):
    palette = []
    for row in image:
        for colour in row:
            if colour is not None and colour not in palette:
                palette.append(colour)
    palette_bytes = b"".join(struct.pack("<BBBB", b, g, r, 0) for (r, g, b) in palette)
    palette_bytes += b"\0" * (256 * 4 - len(palette_bytes))
    pixels = b""
    for row in reversed(image):
        pixels += bytes(0 if c is None else palette.index(c) for c in row)
    return header(8, 256) + palette_bytes + pixels + and_mask(image)


def image_24bpp(image):
    pixels = b""
    for row in reversed(image):
        for colour in row:
            r, g, b = colour if colour is not None else (0, 0, 0)
            pixels += bytes((b, g, r))
    return header(24, 0) + pixels + and_mask(image)


def main():
    image = rows()
    images = [(8, image_8bpp(image)), (24, image_24bpp(image))]
    offset = 6 + 16 * len(images)
    directory = b""
    for bits, data in images:
        colours = 0
        directory += struct.pack("<BBBBHHII", SIZE, SIZE, colours, 0, 1, bits, len(data), offset)
        offset += len(data)
    with open(sys.argv[1], "wb") as out:
        out.write(struct.pack("<HHH", 0, 1, len(images)) + directory + b"".join(d for _, d in images))


if __name__ == "__main__":
    main()
