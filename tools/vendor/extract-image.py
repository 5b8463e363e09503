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
import stat
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from exeimage import NotACreator, embedded_image  # noqa: E402


def parse(argv):
    parser = argparse.ArgumentParser(prog="extract-image.py", description=__doc__)
    parser.add_argument("exe", metavar="EXE", help="a QuorvelFloppyCreator.exe")
    parser.add_argument("out", metavar="IMAGE", help="the file to write the image to (a plain file is replaced)")
    return parser.parse_args(argv)


def out_refusal(path):
    """Why the image cannot go to path, or None: only a plain file or
    nothing is replaced, in a folder that exists."""
    if path.endswith("/"):
        return "it ends in /, the name of a folder, not a plain file; give the path of a plain file or of none"
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        return "the folder %s does not exist" % folder
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        return None
    except OSError as error:
        return error.strerror
    kinds = [(stat.S_ISDIR, "a folder"), (stat.S_ISLNK, "a symbolic link"), (stat.S_ISBLK, "a block device"),
             (stat.S_ISCHR, "a character device"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISSOCK, "a socket")]
    for test, kind in kinds:
        if test(info.st_mode):
            return "it is %s, not a plain file; give the path of a plain file or of none" % kind
    return None


def write_image(path, image):
    """The image into a new file beside path, then renamed over it."""
    folder = os.path.dirname(os.path.abspath(path))
    fd, temporary = tempfile.mkstemp(dir=folder, prefix="." + os.path.basename(path) + ".", suffix=".tmp")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(image)
            f.flush()
            os.fchmod(f.fileno(), 0o666 & ~current_umask())
            os.fsync(f.fileno())
        why = out_refusal(path)  # it may have changed while the image was unpacked
        if why:
            raise OSError(why)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def main(argv):
    args = parse(argv)
    why = out_refusal(args.out)
    if why:
        sys.exit("cannot write %s: %s" % (args.out, why))
    try:
        image = embedded_image(args.exe)
    except OSError as error:
        sys.exit("cannot read %s: %s" % (args.exe, error.strerror or error))
    except NotACreator as error:
        sys.exit("%s carries no floppy image: %s" % (args.exe, error))
    try:
        write_image(args.out, image)
    except OSError as error:
        sys.exit("cannot write %s: %s" % (args.out, error.strerror or error))
    print("%s: %d bytes, SHA-256 %s" % (args.out, len(image), hashlib.sha256(image).hexdigest()))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
