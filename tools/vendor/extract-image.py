#!/usr/bin/env python3
"""Writes out the floppy image that a QuorvelFloppyCreator.exe carries (its
DIM resource, unpacked) and prints the image's SHA-256, to compare with the
one in the package's README.TXT and the .exe's Product version. The .exe is
only read, never run. IMAGE is replaced only when it is a plain file; the
image goes first to a new file of this command's own in IMAGE's folder.
Every fault is one line and exit code 1."""
import argparse
import hashlib
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from exeimage import NotACreator, embedded_image  # noqa: E402
from plainfile import replace_plain, replace_refusal  # noqa: E402


def parse(argv):
    parser = argparse.ArgumentParser(prog="extract-image.py", description=__doc__)
    parser.add_argument("exe", metavar="EXE", help="a QuorvelFloppyCreator.exe")
    parser.add_argument("out", metavar="IMAGE", help="the file to write the image to (a plain file is replaced)")
    return parser.parse_args(argv)


def main(argv):
    args = parse(argv)
    why = replace_refusal(args.out)
    if why:
        sys.exit("cannot write %s: %s" % (args.out, why))
    try:
        image = embedded_image(args.exe)
    except OSError as error:
        sys.exit("cannot read %s: %s" % (args.exe, error.strerror or error))
    except NotACreator as error:
        sys.exit("%s carries no floppy image: %s" % (args.exe, error))
    try:
        replace_plain(args.out, image)
    except OSError as error:
        sys.exit("cannot write %s: %s" % (args.out, error.strerror or error))
    print("%s: %d bytes, SHA-256 %s" % (args.out, len(image), hashlib.sha256(image).hexdigest()))
    return 0


if __name__ == "__main__":
    sys.stdout.reconfigure(errors="surrogateescape")  # a name that is not UTF-8 printed as its bytes
    sys.exit(main(sys.argv[1:]))
