"""What the simulated drive (floppysim.py) and the pass-through to a block
device (passthrough.py) share: the FUSE mount of one floppy.img of 1,474,560
bytes beside a log, and the errno a drive answers with.

Wine 8, seen here (qvdevicecheck on such a file):
  - on a write: EIO and ENOMEDIUM become error 21, ERROR_NOT_READY ("The
    device is not ready."); EROFS, EACCES and EPERM become 5, access denied;
    ENOSPC 112; EINVAL 87; EBADF 6; ENOTSUP 50; ENXIO 433; EBUSY 170; most
    others (ENODEV, EMEDIUMTYPE, EFBIG, ETIMEDOUT, ...) 31;
  - on the open: EROFS becomes 5, ENOMEDIUM 31, EIO 998, ENXIO 433;
  - no errno, at the open or on a write, becomes 19, ERROR_WRITE_PROTECT
    ("The media is write protected."): Wine has no path to it from a file.
So no disk is ENOMEDIUM on every read and write (error 21, as Windows says
for a drive without a disk), and write protection refuses an open for
writing, and any write, with EROFS, as the kernel's floppy driver does:
under Wine that reads "Access denied." (error 5), not error 19.
The program's 32 KiB requests arrive whole, one FUSE call each (Wine passes
each WriteFile and ReadFile to one pwrite or pread). direct_io matters:
without it the kernel's page cache answers the reads, in read-ahead calls of
64 and 128 KiB, and a write that was not kept would read back as written
(seen with dd through such a file system)."""
import errno
import json
import stat

import fusepy

WRITE_PROTECTED_ERRNO = errno.EROFS
NO_DISK_ERRNO = errno.ENOMEDIUM
DISK = "/floppy.img"
LOG = "/log"


def drive_errno(number):
    """A block device's errno as a drive's: see the notes above."""
    if number in (errno.EROFS, errno.EPERM, errno.EACCES):
        return WRITE_PROTECTED_ERRNO
    if number in (errno.ENOMEDIUM, errno.ENODEV, errno.ENXIO):
        return NO_DISK_ERRNO
    return errno.EIO


def log_text(entries):
    """The log file's bytes: one JSON line a request."""
    return "".join(json.dumps(entry) + "\n" for entry in entries).encode()


def attributes(path, sizes, when):
    """getattr's answer for the root folder or one of the files in sizes
    (path -> size)."""
    if path == "/":
        return {"st_mode": stat.S_IFDIR | 0o755, "st_nlink": 2, "st_mtime": when, "st_ctime": when,
                "st_atime": when}
    if path not in sizes:
        raise fusepy.FuseOSError(errno.ENOENT)
    return {"st_mode": stat.S_IFREG | 0o666, "st_nlink": 1, "st_size": sizes[path], "st_mtime": when,
            "st_ctime": when, "st_atime": when}


def mount(operations, mountpoint):
    """Serves operations at mountpoint in the foreground until it is unmounted."""
    fusepy.FUSE(operations, mountpoint, foreground=True, direct_io=True, big_writes=True,
                max_write=131072, max_read=131072)

