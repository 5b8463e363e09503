"""The floppy image that a built creator carries: its DIM resource, read from
the .exe's own resource directory and unpacked. The main job checks the disk
against this, not against an image file beside the build, so that a creator
built around another image is checked against that image."""
import gzip
import struct
import zlib

from product import IDR_FLOPPY_IMAGE

RESOURCE_TYPE = "DIM"
RESOURCE_DIRECTORY = 2  # the index of the resource table among the data directories


class NotACreator(ValueError):
    pass


def _sections(exe):
    """(virtual address, virtual size, file offset) of each section, and the
    resource table's address."""
    if exe[:2] != b"MZ":
        raise NotACreator("not a Windows program")
    pe = struct.unpack_from("<I", exe, 0x3C)[0]
    if exe[pe:pe + 4] != b"PE\0\0":
        raise NotACreator("no PE header")
    count, optional_size = struct.unpack_from("<H12xH", exe, pe + 6)
    optional = pe + 24
    magic = struct.unpack_from("<H", exe, optional)[0]
    directories = optional + (96 if magic == 0x10B else 112)
    resources = struct.unpack_from("<I", exe, directories + 8 * RESOURCE_DIRECTORY)[0]
    table = optional + optional_size
    sections = [struct.unpack_from("<8xIIII", exe, table + 40 * i) for i in range(count)]
    return [(address, max(size, raw), offset) for size, address, raw, offset in sections], resources


def _entries(exe, root, at):
    """The entries of the resource directory at file offset at: (name or
    id, is a directory, offset relative to the resource table)."""
    named, numbered = struct.unpack_from("<12xHH", exe, at)
    found = []
    for i in range(named + numbered):
        name, target = struct.unpack_from("<II", exe, at + 16 + 8 * i)
        if name & 0x80000000:
            length = struct.unpack_from("<H", exe, root + (name & 0x7FFFFFFF))[0]
            start = root + (name & 0x7FFFFFFF) + 2
            name = exe[start:start + 2 * length].decode("utf-16-le")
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
    address, size = struct.unpack_from("<II", exe, level)
    start = offset_of(address)
    return exe[start:start + size]


def embedded_image(path):
    """The raw image that the creator at path writes."""
    with open(path, "rb") as f:
        exe = f.read()
    try:
        return gzip.decompress(packed_image(exe))
    except (OSError, EOFError, struct.error, zlib.error) as error:
        raise NotACreator("its image cannot be unpacked: %s" % error)
