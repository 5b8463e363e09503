"""The pass-through to a block device, on a made-up USB floppy drive that
keeps the SCSI disk driver's rule for a changed disk: every request on a
descriptor opened before the change fails with EIO until the device is
opened again. A loop device cannot show it."""
import errno
import os
import stat
import sys
import types
import unittest
from unittest import mock

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.path[:0] = [os.path.join(TOOLS, "mainjob"), TOOLS, os.path.join(TOOLS, "bench")]
try:
    import fusepy
    import passthrough
except ImportError as missing:  # Debian's python3-fusepy is for /usr/bin/python3
    raise unittest.SkipTest("no fusepy: %s" % missing)
from product import CHUNK, FLOPPY_BYTES  # noqa: E402

DEVICE = "/dev/sdz"


class UsbFloppyDrive:
    def __init__(self):
        self.disk = bytearray(FLOPPY_BYTES)
        self.size = FLOPPY_BYTES
        self.rdev = os.makedev(8, 16)
        self.present = True
        self.change = 0  # disk changes so far
        self.fds = {}  # open descriptor -> the disk change it was opened after
        self.opens = []

    def open(self, path, flags):
        self.opens.append((path, flags))
        if not self.present:
            raise OSError(errno.ENOMEDIUM, "no medium")
        fd = 100 + len(self.opens)
        self.fds[fd] = self.change
        return fd

    def close(self, fd):
        del self.fds[fd]

    def fstat(self, fd):
        return types.SimpleNamespace(st_mode=stat.S_IFBLK | 0o660, st_rdev=self.rdev)

    def changed(self, fd):
        if self.fds[fd] != self.change:
            raise OSError(errno.EIO, "device offline or changed")

    def preadv(self, fd, buffers, offset):
        self.changed(fd)
        buffers[0][:] = self.disk[offset:offset + len(buffers[0])]
        return len(buffers[0])

    def pwritev(self, fd, buffers, offset):
        self.changed(fd)
        self.disk[offset:offset + len(buffers[0])] = buffers[0]
        return len(buffers[0])

    def new_disk(self):
        self.change += 1
        self.disk = bytearray(b"\xF6" * FLOPPY_BYTES)


class ReopenTest(unittest.TestCase):
    def setUp(self):
        self.drive = UsbFloppyDrive()
        fake_os = types.SimpleNamespace(open=self.drive.open, close=self.drive.close, fstat=self.drive.fstat,
                                        preadv=self.drive.preadv, pwritev=self.drive.pwritev)
        for name, value in [("os", fake_os), ("block_size", lambda fd: 512),
                            ("device_size", lambda fd: self.drive.size)]:
            patcher = mock.patch.object(passthrough, name, value)
            patcher.start()
            self.addCleanup(patcher.stop)
        self.passthrough = passthrough.DevicePassThrough(DEVICE)

    def write(self, chunk, fill):
        return self.passthrough.write("/floppy.img", fill * CHUNK, chunk * CHUNK, None)

    def assertFails(self, number, chunk, fill=b"\x02"):
        with self.assertRaises(fusepy.FuseOSError) as caught:
            self.write(chunk, fill)
        self.assertEqual(number, caught.exception.errno, os.strerror(caught.exception.errno))

    def test_after_a_disk_change_error_the_next_request_opens_the_device_again(self):
        self.assertEqual(CHUNK, self.write(0, b"\x01"))
        self.drive.new_disk()
        self.assertFails(errno.EIO, 1)  # the change shows as the request's error
        self.assertEqual(CHUNK, self.write(1, b"\x02"), "the request after it goes to the new disk")
        self.assertEqual(b"\x02" * CHUNK, bytes(self.drive.disk[CHUNK:2 * CHUNK]))
        self.assertEqual([(DEVICE, passthrough.FLAGS)] * 2, self.drive.opens, "opened again with the same flags")
        self.assertEqual(1, len(self.drive.fds), "the old descriptor was closed")
        log = self.passthrough.entries
        self.assertEqual(["ok", "EIO", "ok"], [entry["result"] for entry in log])
        self.assertEqual([False, False, True], [entry.get("reopened", False) for entry in log])

    def test_a_reopen_that_fails_fails_the_request_and_the_next_one_tries_again(self):
        self.drive.new_disk()
        self.assertFails(errno.EIO, 0)
        self.drive.present = False
        self.assertFails(passthrough.drive_errno(errno.ENOMEDIUM), 0)
        self.drive.present = True
        self.assertEqual(CHUNK, self.write(0, b"\x03"))
        self.assertEqual(3, len(self.drive.opens))

    def test_a_reopen_makes_the_checks_of_the_first_open(self):
        cases = [
            ("another device at the same path", "rdev", os.makedev(8, 32), errno.ENODEV),
            ("a 720 KB disk", "size", 737280, errno.EMEDIUMTYPE),
            ("a drive that tells no size", "size", 0, errno.ENOMEDIUM),
        ]
        for name, fact, value, cause in cases:
            with self.subTest(name):
                self.setUp()
                self.drive.new_disk()
                self.assertFails(errno.EIO, 0)
                setattr(self.drive, fact, value)
                self.assertFails(passthrough.drive_errno(cause), 0)
                self.assertEqual({}, self.drive.fds, "nothing stays open after a refused reopen")
                self.assertEqual(errno.errorcode[cause], self.passthrough.entries[-1]["result"])


if __name__ == "__main__":
    unittest.main()
