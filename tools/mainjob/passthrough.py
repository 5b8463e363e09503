#!/usr/bin/python3
"""The first 1,474,560 bytes of a block device as a FUSE file, floppy.img,
with nothing in between, for drive A: under Wine:

    /usr/bin/python3 tools/mainjob/passthrough.py DEVICE MOUNTPOINT

The device is opened with O_DIRECT, so that no read is served from the page
cache, O_EXCL, so that nothing else mounts or claims it meanwhile, and
O_DSYNC, so that a write has reached the device when it returns. Each
request becomes aligned preads and pwrites from a page-aligned buffer (a
part-block write reads its blocks first). The device's errors become a
drive's (fusedrive.py), which Wine turns into the texts a Windows user sees:
EIO not ready (a bad sector), EROFS write-protected, ENOMEDIUM no disk.

After a failed request the device is opened again, with the same flags and
checks, before the next one is answered: a USB floppy drive that reports a
new disk fails every request until it is opened again (the SCSI disk
driver's rule for a changed medium). The file log holds one JSON line per
request, with its result. Runs in the foreground until the mount point is
unmounted."""
import errno
import fcntl
import mmap
import os
import stat
import struct
import sys
import threading
import time

import fusepy

TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [TOOLS, os.path.join(TOOLS, "bench")]
from fusedrive import DISK, LOG, attributes, drive_errno, log_text, mount  # noqa: E402
from product import FLOPPY_BYTES, SECTOR  # noqa: E402

FLAGS = os.O_RDWR | os.O_DIRECT | os.O_EXCL | os.O_DSYNC
BLKSSZGET = 0x1268
BLKGETSIZE64 = 0x80081272
BUFFER = 4 * 131072


def block_size(fd):
    """The device's logical block size, which O_DIRECT requests align to."""
    return struct.unpack("i", fcntl.ioctl(fd, BLKSSZGET, struct.pack("i", 0)))[0]


def device_size(fd):
    return struct.unpack("Q", fcntl.ioctl(fd, BLKGETSIZE64, struct.pack("Q", 0)))[0]


class DevicePassThrough(fusepy.Operations):
    use_ns = True

    def __init__(self, device):
        self.device = device
        self.rdev = None
        self.fd = None
        self.block = SECTOR
        self.open_device()
        self.buffer = mmap.mmap(-1, BUFFER)  # page-aligned, as O_DIRECT wants
        self.io = threading.Lock()  # one request at a time on the device and the buffer
        self.mutex = threading.Lock()  # the log
        self.entries = []
        self.started = time.time_ns()

    def open_device(self):
        """Opens the device, the same way and with the same checks each time:
        the same device node as at the start, a block device, a disk that
        holds the image."""
        fd = os.open(self.device, FLAGS)
        try:
            info = os.fstat(fd)
            if not stat.S_ISBLK(info.st_mode):
                raise OSError(errno.ENOTBLK, "not a block device")
            if self.rdev is not None and info.st_rdev != self.rdev:
                raise OSError(errno.ENODEV, "%s is another device now" % self.device)
            size = device_size(fd)
            if size == 0:
                raise OSError(errno.ENOMEDIUM, "no disk")
            if size < FLOPPY_BYTES:
                raise OSError(errno.EMEDIUMTYPE, "the disk holds %d bytes" % size)
            self.block = max(SECTOR, block_size(fd))
        except BaseException:
            os.close(fd)
            raise
        self.fd, self.rdev = fd, info.st_rdev

    def close_device(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def getattr(self, path, fh=None):
        return attributes(path, {DISK: FLOPPY_BYTES, LOG: len(self.log_text())}, self.started)

    def readdir(self, path, fh):
        return [".", "..", DISK[1:], LOG[1:]]

    def open(self, path, flags):
        if path not in (DISK, LOG):
            raise fusepy.FuseOSError(errno.ENOENT)
        return 0

    def log_text(self):
        with self.mutex:
            return log_text(self.entries)

    def span(self, offset, size):
        start = offset // self.block * self.block
        end = min(FLOPPY_BYTES, -(-(offset + size) // self.block) * self.block)
        return start, end

    def transfer(self, op, offset, size, data=None):
        """Reads size bytes at offset, or writes data there; the request's log
        entry says how it went."""
        entry = {"op": op, "offset": offset, "size": size, "result": "ok"}
        try:
            with self.io:
                if self.fd is None:
                    entry["reopened"] = True
                    self.open_device()
                try:
                    return self.move(op, offset, size, data)
                except OSError:
                    self.close_device()  # opened again before the next request
                    raise
        except OSError as error:
            entry["result"] = errno.errorcode.get(error.errno, str(error.errno))
            raise fusepy.FuseOSError(drive_errno(error.errno))
        finally:
            with self.mutex:
                self.entries.append(entry)

    def move(self, op, offset, size, data):
        start, end = self.span(offset, size)
        view = memoryview(self.buffer)[:end - start]
        if op == "read" or offset != start or offset + size != end:
            if os.preadv(self.fd, [view], start) != len(view):
                raise OSError(errno.EIO, "short read")
        if op == "write":
            view[offset - start:offset - start + size] = data
            if os.pwritev(self.fd, [view], start) != len(view):
                raise OSError(errno.EIO, "short write")
        return bytes(view[offset - start:offset - start + size]) if op == "read" else size

    def read(self, path, size, offset, fh):
        if path == LOG:
            return self.log_text()[offset:offset + size]
        size = max(0, min(size, FLOPPY_BYTES - offset))
        return self.transfer("read", offset, size) if size else b""

    def write(self, path, data, offset, fh):
        if path != DISK:
            raise fusepy.FuseOSError(errno.EPERM)
        if offset >= FLOPPY_BYTES:
            raise fusepy.FuseOSError(errno.ENOSPC)
        data = data[:FLOPPY_BYTES - offset]
        return self.transfer("write", offset, len(data), data)

    def truncate(self, path, length, fh=None):
        raise fusepy.FuseOSError(errno.EPERM)

    def destroy(self, path):
        with self.io:
            self.close_device()


def main(argv):
    if len(argv) != 2:
        sys.exit("usage: %s DEVICE MOUNTPOINT" % os.path.basename(sys.argv[0]))
    device, mountpoint = argv
    try:
        operations = DevicePassThrough(device)
    except OSError as error:
        sys.exit("cannot open %s for the pass-through: %s" % (device, error.strerror or os.strerror(error.errno)))
    mount(operations, mountpoint)


if __name__ == "__main__":
    main(sys.argv[1:])
