#!/usr/bin/env python3
"""Prints the NAME that a creator around the floppy image FILE is built and
packed under (build/vendor-NAME/, QuorvelFloppyCreator-<version>-NAME.zip):
FILE's name, its extension included, with each character other than A-Z,
a-z, 0-9, '.' and '-' written as '_' and the two hex digits of each of its
UTF-8 bytes ('my disk.img' gives 'my_20disk.img', an underscore '_5F').
The name can be read back, so two different file names never share a
build folder or a zip."""
import argparse
import os
import string
import sys

KEPT = set(string.ascii_letters + string.digits + ".-")
LONGEST = 200  # within a file name's 255 bytes, beside "vendor-" and the zip's own words


def vendor_name(file_name):
    return "".join(c if c in KEPT else "".join("_%02X" % b for b in c.encode("utf-8", "surrogateescape"))
                   for c in file_name)


def main(argv):
    parser = argparse.ArgumentParser(prog="vendor-name.py", description=__doc__)
    parser.add_argument("image", metavar="FILE")
    file_name = os.path.basename(parser.parse_args(argv).image)
    name = vendor_name(file_name)
    if len(name) > LONGEST:
        sys.exit("the name %s is too long for a build folder: written out it is %d characters, at most %d "
                 "fit (rename the image)" % (file_name, len(name), LONGEST))
    print(name)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
