#!/usr/bin/env python3
"""Writes the filler files of the floppy image into a folder and prints their
names in the order they go onto the disk.

Each pair PARTnn.TXT (29,000 bytes of text) and PARTnn.BIN (3,400 bytes of
pseudo-random bytes) takes exactly 64 sectors, one chunk of the copy, so that
every chunk of the disk holds data and a drive that keeps nothing cannot pass
the verification. The text compresses well and the random bytes do not: the
packed image comes to about 190 KB. A fixed seed makes two builds the same."""
import os
import sys

PAIRS = 44
TEXT_BYTES = 29000
RANDOM_BYTES = 3400
SEED = 20261218

LINES = [
    "The Quorvel floppy holds a boot sector, two FATs and a root directory.",
    "Every chunk of this disk holds data, so a drive that keeps nothing cannot pass.",
    "Sector %d of track %d on head %d was written by the creator.",
    "A read-back compares each chunk with the bytes that were written to it.",
    "1.44 MB: 80 cylinders, 2 heads, 18 sectors of 512 bytes per track.",
    "Insert the disk, press START, wait for the status line, press CLOSE.",
    "This text is filler of our own, made from a fixed seed at build time.",
    "Weak sectors take a write and do not keep it; the verification finds them.",
]


class XorShift32:
    """Marsaglia's xorshift: the same numbers on every Python."""

    def __init__(self, seed):
        self.state = seed & 0xFFFFFFFF or 1

    def next(self):
        x = self.state
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        self.state = x
        return x


def text(random, size):
    lines, length = [], 0
    while length < size:
        line = LINES[random.next() % len(LINES)]
        if "%d" in line:
            line = line % (random.next() % 2880, random.next() % 80, random.next() % 2)
        lines.append(line + "\r\n")
        length += len(lines[-1])
    return "".join(lines)[:size].encode("ascii")


def random_bytes(random, size):
    return bytes(random.next() & 0xFF for _ in range(size))


def main(folder):
    os.makedirs(folder, exist_ok=True)
    random = XorShift32(SEED)
    for pair in range(PAIRS):
        for name, data in (("PART%02d.TXT" % pair, text(random, TEXT_BYTES)),
                           ("PART%02d.BIN" % pair, random_bytes(random, RANDOM_BYTES))):
            with open(os.path.join(folder, name), "wb") as out:
                out.write(data)
            print(name)


if __name__ == "__main__":
    main(sys.argv[1])
