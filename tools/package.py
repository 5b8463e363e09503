#!/usr/bin/env python3
"""Packs the program for Windows users: build/dist/QuorvelFloppyCreator-<version>.zip
holds the .exe, README.TXT and SHA256SUMS in one folder. Fixed dates, order
and attributes: a rebuild gives the same bytes.
usage: package.py EXE RESOURCE_SCRIPT README OUT_FOLDER"""
import hashlib
import os
import re
import sys
import zipfile

STAMP = (2025, 12, 18, 0, 0, 0)  # the image's own date


def version(resource_script):
    with open(resource_script) as f:
        found = re.search(r"^\s*FILEVERSION\s+(\d+)\s*,\s*(\d+)\s*,\s*(\d+)", f.read(), re.M)
    if not found:
        sys.exit("no FILEVERSION in %s" % resource_script)
    return ".".join(found.groups())


def main(exe, resource_script, readme, out):
    name = "QuorvelFloppyCreator-%s" % version(resource_script)
    with open(exe, "rb") as f:
        program = f.read()
    with open(readme, "rb") as f:
        text = f.read().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")  # for Notepad
    files = [("QuorvelFloppyCreator.exe", program), ("README.TXT", text)]
    sums = "".join("%s *%s\n" % (hashlib.sha256(data).hexdigest(), base) for base, data in files).encode()
    files.append(("SHA256SUMS", sums))
    os.makedirs(out, exist_ok=True)
    target = os.path.join(out, name + ".zip")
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
    main(*sys.argv[1:5])
