#!/usr/bin/env python3
"""Packs the program for Windows users: build/dist/QuorvelFloppyCreator-<version>.zip
(with --image-name NAME: ...-<version>-NAME.zip) holds the .exe, README.TXT
and SHA256SUMS in one folder. SHA256SUMS lists the files of the folder, so
that sha256sum -c SHA256SUMS passes there; README.TXT also gives the SHA-256
of the floppy image inside the .exe. Fixed dates, order and attributes: a
rebuild gives the same bytes."""
import argparse
import hashlib
import os
import re
import sys
import textwrap
import zipfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from product import SIZE_GOAL, product_header, version  # noqa: E402

STAMP = (2025, 12, 18, 0, 0, 0)  # the image's own date
FLOPPY_FILE_BYTES = 1457664  # what a formatted 1.44 MB floppy holds: 2,847 clusters of 512 bytes


def parse(argv):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("exe")
    parser.add_argument("header", help="res/Product.h")
    parser.add_argument("readme", help="the read-me for Windows users")
    parser.add_argument("image", help="the raw floppy image inside the .exe")
    parser.add_argument("out", help="the folder for the zip")
    parser.add_argument("--image-name", help="a name for the image, for the zip's name")
    parser.add_argument("--boot-unchecked", action="store_true",
                        help="the image's boot was not checked: the read-me does not call the disk bootable")
    return parser.parse_args(argv)


def image_note(image_name, digest, boot_unchecked):
    unchecked = ("Whether a PC starts from this disk was not checked when the program was\n"
                 "built: the disk may not be meant to boot.\n") if boot_unchecked else ""
    return ("\n"
            "The floppy image inside\n"
            "-----------------------\n"
            "%s, SHA-256 %s\n"
            "Properties, Details, \"Product version\" of QuorvelFloppyCreator.exe shows\n"
            "the same value.\n%s" % (image_name, digest, unchecked))


def replaced(text, old, new):
    """text with the read-me's sentence old replaced; the read-me must still
    hold it."""
    found = re.compile(old)
    if not found.search(text):
        sys.exit("package.py: the read-me no longer matches %r" % old)
    return found.sub(lambda _: new, text, count=1)


def with_program_size(text, size):
    """The read-me's paragraph on the program's size, from this .exe: another
    floppy image makes it another size, and one too big for a floppy must
    travel another way."""
    kb = "{:,}".format(round(size / 1024))
    if size <= FLOPPY_FILE_BYTES:
        return replaced(text, r"The program is about [0-9,]+ KB", "The program is about %s KB" % kb)
    paragraph = ("The program is {:,} bytes (about {} KB): it does not fit on a floppy, which holds "
                 "{:,} bytes of files once formatted. Carry it to an old PC another way (a network, a USB "
                 "stick or a CD) and copy QuorvelFloppyCreator.exe itself there; Windows 98 cannot open a zip "
                 "file.".format(size, kb, FLOPPY_FILE_BYTES))
    return replaced(text, r"The program is about [0-9,]+ KB: it fits on a floppy[^\n]*(\n[^\n]+)*",
                    textwrap.fill(paragraph, 76))


def size_warnings(size):
    """package.sh's word on an .exe over the size goal or too big for a floppy."""
    if size > SIZE_GOAL:
        yield "WARNING: QuorvelFloppyCreator.exe is {:,} bytes, over the goal of {:,} bytes".format(size, SIZE_GOAL)
    if size > FLOPPY_FILE_BYTES:
        yield ("WARNING: QuorvelFloppyCreator.exe does not fit on a 1.44 MB floppy ({:,} bytes of files): "
               "README.TXT says so and that it must travel another way".format(FLOPPY_FILE_BYTES))


def main(argv):
    args = parse(argv)
    name = "QuorvelFloppyCreator-%s" % version(args.header)
    if args.image_name:
        name += "-" + args.image_name
    with open(args.exe, "rb") as f:
        program = f.read()
    with open(args.image, "rb") as f:
        image_digest = hashlib.sha256(f.read()).hexdigest()
    image_file = os.path.basename(args.image)
    with open(args.readme) as f:
        text = with_program_size(f.read(), len(program))
    if args.boot_unchecked:
        text = replaced(text, r"makes a bootable 1\.44 MB", "makes a 1.44 MB")
    text += image_note(image_file, image_digest, args.boot_unchecked)
    text = text.replace("\r\n", "\n").replace("\n", "\r\n").encode()  # for Notepad
    files = [("QuorvelFloppyCreator.exe", program), ("README.TXT", text)]
    # Only what is in the folder: the image's SHA-256 is in README.TXT and the .exe.
    sums = "".join("%s *%s\n" % (hashlib.sha256(data).hexdigest(), base) for base, data in files).encode()
    files.append(("SHA256SUMS", sums))
    os.makedirs(args.out, exist_ok=True)
    target = os.path.join(args.out, name + ".zip")
    with zipfile.ZipFile(target + ".tmp", "w") as archive:
        for base, data in files:
            entry = zipfile.ZipInfo("%s/%s" % (name, base), date_time=STAMP)
            entry.compress_type = zipfile.ZIP_DEFLATED
            entry.create_system = 0
            entry.external_attr = 0x20  # the archive bit, as Windows sets it
            archive.writestr(entry, data, compresslevel=9)
    os.replace(target + ".tmp", target)
    print("%s (%d bytes)" % (target, os.path.getsize(target)))
    for line in sums.decode().splitlines():
        print("  " + line)
    print("  the floppy image inside: %s, SHA-256 %s" % (image_file, image_digest))
    for warning in size_warnings(len(program)):
        print(warning, file=sys.stderr)


if __name__ == "__main__":
    main(sys.argv[1:])
