#!/usr/bin/env python3
"""Packs the program for Windows users: build/dist/QuorvelFloppyCreator-<version>.zip
(with --image-name NAME: ...-<version>-NAME.zip) holds the .exe, README.TXT
and SHA256SUMS in one folder. SHA256SUMS and README.TXT also give the SHA-256
of the floppy image inside. Fixed dates, order and attributes: a rebuild
gives the same bytes."""
import argparse
import hashlib
import os
import re
import sys
import zipfile

STAMP = (2025, 12, 18, 0, 0, 0)  # the image's own date


def product_header(path):
    """The plain #defines of res/Product.h, as name -> text."""
    with open(path) as f:
        return dict(re.findall(r"^#define\s+(\w+)\s+(.*?)\s*$", f.read(), re.M))


def version(header):
    """major.minor.patch, as the package's name gives it."""
    defines = product_header(header)
    try:
        return ".".join(str(int(defines["VERSION_" + part])) for part in ("MAJOR", "MINOR", "PATCH"))
    except (KeyError, ValueError):
        sys.exit("no VERSION_MAJOR, VERSION_MINOR and VERSION_PATCH numbers in %s" % header)


def parse(argv):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("exe")
    parser.add_argument("header", help="res/Product.h")
    parser.add_argument("readme", help="the read-me for Windows users")
    parser.add_argument("image", help="the raw floppy image inside the .exe")
    parser.add_argument("out", help="the folder for the zip")
    parser.add_argument("--image-name", help="a name for the image, for the zip's name")
    return parser.parse_args(argv)


def image_note(image_name, digest):
    return ("\n"
            "The floppy image inside\n"
            "-----------------------\n"
            "%s, SHA-256 %s\n"
            "Properties, Details, \"Product version\" of QuorvelFloppyCreator.exe shows\n"
            "the same value.\n" % (image_name, digest))


def with_program_size(text, size):
    """The read-me's figure for the program's size, from this .exe: another
    floppy image makes it another size."""
    sentence = re.compile(r"The program is about [0-9,]+ KB")
    if not sentence.search(text):
        sys.exit("package.py: the read-me no longer says \"The program is about N KB\"")
    return sentence.sub("The program is about {:,} KB".format(round(size / 1024)), text, count=1)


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
        text = with_program_size(f.read(), len(program)) + image_note(image_file, image_digest)
    text = text.replace("\r\n", "\n").replace("\n", "\r\n").encode()  # for Notepad
    files = [("QuorvelFloppyCreator.exe", program), ("README.TXT", text)]
    digests = [(hashlib.sha256(data).hexdigest(), base) for base, data in files] + [(image_digest, image_file)]
    sums = "".join("%s *%s\n" % pair for pair in digests).encode()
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


if __name__ == "__main__":
    main(sys.argv[1:])
