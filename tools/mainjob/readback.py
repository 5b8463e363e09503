"""The main job's own check: the floppy read back and compared with the
image that the program carries; a difference is named as cmp names it, with
its chunk and sector."""
import mmap
import os

from product import CHUNK, CHUNKS, FLOPPY_BYTES, SECTOR

PHASE = "check"


class Written:
    """Whether the program wrote to drive A: at all: the pass-through's log
    of a device, the time stamp of a file."""

    def __init__(self, path, passthrough):
        self.path, self.passthrough = path, passthrough
        self.stamp = None if passthrough else os.stat(path).st_mtime_ns

    def written(self):
        if self.passthrough:
            return any(entry["op"] == "write" for entry in self.passthrough.log())
        return os.stat(self.path).st_mtime_ns != self.stamp


def read_disk(path, direct, progress=None):
    """The first 1,474,560 bytes of path; with direct, from the disk itself
    (O_DIRECT, into a page-aligned buffer) and never from the page cache.
    With progress, a step a chunk: a real floppy reads for about a minute."""
    buffer = mmap.mmap(-1, CHUNK)
    data = bytearray()
    fd = os.open(path, os.O_RDONLY | (os.O_DIRECT if direct else 0))
    try:
        for k in range(CHUNKS):
            if os.preadv(fd, [buffer], k * CHUNK) != CHUNK:
                raise OSError("%s ends before 1,474,560 bytes" % path)
            data += buffer
            if progress:
                progress.show(100 * (k + 1) // CHUNKS, (k + 1) * CHUNK, "reading the disk")
    finally:
        os.close(fd)
        buffer.close()
    return bytes(data)


def first_difference(floppy, image):
    for k in range(CHUNKS):
        part, wanted = floppy[k * CHUNK:(k + 1) * CHUNK], image[k * CHUNK:(k + 1) * CHUNK]
        if part != wanted:
            return k * CHUNK + next(i for i in range(CHUNK) if part[i] != wanted[i])
    return None


def verdict(path, offset):
    """The check's one line about path, whose first difference is at offset."""
    if offset is None:
        return "read back %s: equals the embedded image" % path
    return ("read back %s: DIFFERS FROM the embedded image at byte %d (offset %d: chunk %d of %d, sector %d)"
            % (path, offset + 1, offset, offset // CHUNK, CHUNKS, offset // SECTOR))


def floppy_equals_image(path, image, direct, progress):
    """Reads path back and prints the verdict; a device (direct) is a phase
    of the progress of its own, a plain file one line. Whether it equals."""
    if direct:
        progress.begin(PHASE, FLOPPY_BYTES)
    try:
        floppy = read_disk(path, direct, progress if direct else None)
    except OSError as error:
        progress.end_line()
        print("read back %s: cannot be read (%s)" % (path, error.strerror or error))
        return False
    finally:
        if direct:
            progress.finish()
    offset = first_difference(floppy, image)
    print(verdict(path, offset))
    return offset is None
