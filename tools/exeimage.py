"""The floppy image that a built creator carries: its DIM resource, read from
the .exe's own resource directory and unpacked. The main job checks the disk
against this, not against an image file beside the build, so that a creator
built around another image is checked against that image. Nothing in the
file is trusted: every offset is checked against its end, the .exe's size
before it is read, and the image's unpacked size as it is unpacked."""
import os
import struct
import zlib

from plainfile import NotPlain, open_plain
from product import FLOPPY_BYTES, IDR_FLOPPY_IMAGE

RESOURCE_TYPE = "DIM"
RESOURCE_DIRECTORY = 2  # the index of the resource table among the data directories
# Far more than any creator (the goal is 700,000 bytes); a larger file is not one.
LARGEST_EXE = 16 << 20


class NotACreator(ValueError):
    pass


def _unpack(layout, exe, at, what):
    try:
        return struct.unpack_from(layout, exe, at)
    except struct.error:
        raise NotACreator("it ends inside its %s (%d bytes)" % (what, len(exe)))


def _sections(exe):
    """(virtual address, virtual size, file offset) of each section, and the
    resource table's address."""
    if exe[:2] != b"MZ":
        raise NotACreator("not a Windows program")
    pe = _unpack("<I", exe, 0x3C, "DOS header")[0]
    if exe[pe:pe + 4] != b"PE\0\0":
        raise NotACreator("no PE header")
    count, optional_size = _unpack("<H12xH", exe, pe + 6, "PE header")
    optional = pe + 24
    magic = _unpack("<H", exe, optional, "optional header")[0]
    directories = optional + (96 if magic == 0x10B else 112)
    resources = _unpack("<I", exe, directories + 8 * RESOURCE_DIRECTORY, "optional header")[0]
    table = optional + optional_size
    sections = [_unpack("<8xIIII", exe, table + 40 * i, "section table") for i in range(count)]
    return [(address, max(size, raw), offset) for size, address, raw, offset in sections], resources


def _entries(exe, root, at):
    """The entries of the resource directory at file offset at: (name or
    id, is a directory, offset relative to the resource table). A name that
    is not proper UTF-16 (a lone surrogate) cannot be ours, and is kept with
    its faults replaced."""
    named, numbered = _unpack("<12xHH", exe, at, "resource directory")
    found = []
    for i in range(named + numbered):
        name, target = _unpack("<II", exe, at + 16 + 8 * i, "resource directory")
        if name & 0x80000000:
            length = _unpack("<H", exe, root + (name & 0x7FFFFFFF), "resource names")[0]
            start = root + (name & 0x7FFFFFFF) + 2
            if start + 2 * length > len(exe):
                raise NotACreator("a resource name runs past its end")
            name = exe[start:start + 2 * length].decode("utf-16-le", errors="replace")
        found.append((name, bool(target & 0x80000000), target & 0x7FFFFFFF))
    return found


def packed_image(exe):
    """The gzip member of the DIM resource of a creator's bytes."""
    sections, resources = _sections(exe)

    def offset_of(address):
        for start, size, offset in sections:
            if start <= address < start + size:
                return offset + address - start
        raise NotACreator("an address outside every section")

    root = offset_of(resources)
    level = root
    for wanted in (RESOURCE_TYPE, IDR_FLOPPY_IMAGE, None):
        matches = [(name, directory, target) for name, directory, target in _entries(exe, root, level)
                   if wanted is None or name == wanted]
        if not matches:
            raise NotACreator("no %s resource %d" % (RESOURCE_TYPE, IDR_FLOPPY_IMAGE))
        _, directory, target = matches[0]
        level = root + target
    address, size = _unpack("<II", exe, level, "resource table")
    start = offset_of(address)
    if start + size > len(exe):
        raise NotACreator("its %s resource runs past its end" % RESOURCE_TYPE)
    return exe[start:start + size]


def unpack(packed):
    """The raw image of a gzip stream: exactly 1,474,560 bytes, refused as
    soon as it unpacks to more."""
    out = bytearray()
    rest = packed
    try:
        while True:
            inflater = zlib.decompressobj(16 + zlib.MAX_WBITS)
            while rest:
                out += inflater.decompress(rest, FLOPPY_BYTES + 1 - len(out))
                if len(out) > FLOPPY_BYTES:
                    raise NotACreator("its image unpacks to more than 1,474,560 bytes")
                rest = inflater.unconsumed_tail
            if not inflater.eof:
                raise NotACreator("its image cannot be unpacked: it is cut short")
            rest = inflater.unused_data
            if not rest:
                break
    except zlib.error as error:
        raise NotACreator("its image cannot be unpacked: %s" % error)
    if len(out) != FLOPPY_BYTES:
        raise NotACreator("its image unpacks to {:,} bytes, not 1,474,560".format(len(out)))
    return bytes(out)


def read_exe(path):
    """The bytes of the file at path, when it can be a creator: a plain file
    of at most LARGEST_EXE bytes. Raises OSError when it cannot be read."""
    try:
        fd = open_plain(path)
    except NotPlain:
        raise NotACreator("not a plain file")
    try:
        info = os.fstat(fd)
        if info.st_size > LARGEST_EXE:
            raise NotACreator("{:,} bytes, far more than a creator".format(info.st_size))
        with os.fdopen(os.dup(fd), "rb") as f:
            return f.read(LARGEST_EXE + 1)
    finally:
        os.close(fd)


def embedded_image(path):
    """The raw image that the creator at path writes."""
    exe = read_exe(path)
    if len(exe) > LARGEST_EXE:
        raise NotACreator("it grew past {:,} bytes while it was read".format(LARGEST_EXE))
    return unpack(packed_image(exe))
