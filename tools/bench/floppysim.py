#!/usr/bin/python3
"""A simulated 1.44 MB floppy drive for the tests and the benchmark: a FUSE
file system with one file, floppy.img, of 1,474,560 bytes, that a run maps
behind drive A:, and the disk's bytes in BACKING:

    /usr/bin/python3 tools/bench/floppysim.py MOUNTPOINT BACKING

It runs in the foreground until the mount point is unmounted, and has two
more files:
  control  write a JSON object to change the drive (keys below, merged);
  log      one JSON line per request, with its result (and, timed, what it
           cost).

Faults, by sector (keys are sector numbers, values how many more times the
fault happens; -1 is always):
  bad_writes   a write that touches the sector fails with EIO (the sectors
               before it in the request are written);
  weak_writes  a write succeeds but the sector keeps its old bytes;
  lost_writes  once, a write succeeds and the next N reads of the sector (N
               is the value here) give the new bytes, from the drive's
               cache; after that the sector has its old bytes again (a cache
               that loses what it took);
  bad_reads    a read that touches the sector fails with EIO;
  write_protected, no_disk  every write, or every access, fails (the errno
               values below are the ones Wine turns into the system's texts).

A disk change: with disk_change_at N, the disk comes out at the Nth request
(counting the disk's reads and writes from 1): that request fails as with
no_disk, and a fresh blank disk (0xF6 bytes, as a formatted one) is in the
drive for the requests after it. The disk taken out is kept beside BACKING
(BACKING.out); writing {"swap_disks": true} to control puts it back in and
takes the one in the drive out.

Timing (timed: true): 300 rpm, 18 sectors per track, 2 heads, 80 cylinders;
3 ms a cylinder plus 15 ms of settling to seek; 500 ms to start the motor at
the first access after 2 s without one. A request waits until its first
sector comes under the head, then transfers at the media's rate across heads
and cylinders; the simulator sleeps for that long. With time_scale S (1 when
not given) every one of those times is S times as long: 0.1 is a drive ten
times as fast with a real drive's proportions. The log gives the times of
the drive at time_scale 1.

How Wine reads the errno values: see fusedrive.py."""
import errno
import json
import os
import sys
import threading
import time

import fusepy

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from fusedrive import DISK, LOG, NO_DISK_ERRNO, WRITE_PROTECTED_ERRNO, attributes, log_text, mount  # noqa: E402
from product import BLANK_BYTE, FLOPPY_BYTES, SECTOR  # noqa: E402

SECTORS_PER_TRACK = 18
HEADS = 2
REVOLUTION = 0.200
SECTOR_TIME = REVOLUTION / SECTORS_PER_TRACK
SEEK_PER_CYLINDER = 0.003
SETTLE = 0.015
MOTOR_START = 0.500
MOTOR_IDLE = 2.0




class Drive:
    """The head, the motor and the clock of one drive."""

    def __init__(self):
        self.cylinder = 0
        self.last_access = None
        self.spin_start = time.monotonic()

    def cost(self, first, count, now, scale=1.0):
        """What reading or writing count sectors from first costs at time
        scale 1, in seconds: motor, seek, rotational wait before the first
        sector and after a seek inside the request, transfer; and when, on
        the clock of now, the drive is done with it."""
        motor = seek = 0.0
        waits = []
        t = now
        if self.last_access is None or now - self.last_access > MOTOR_IDLE * scale:
            motor = MOTOR_START
            t += motor * scale
            self.spin_start = t
        sector, left = first, count
        while left > 0:
            cylinder = sector // (SECTORS_PER_TRACK * HEADS)
            if cylinder != self.cylinder:
                step = SEEK_PER_CYLINDER * abs(cylinder - self.cylinder) + SETTLE
                seek += step
                t += step * scale
                self.cylinder = cylinder
            within = sector % SECTORS_PER_TRACK
            under = ((t - self.spin_start) % (REVOLUTION * scale)) / (SECTOR_TIME * scale)
            wait = (within - under) % SECTORS_PER_TRACK
            if wait > SECTORS_PER_TRACK - 1e-6:
                wait = 0.0
            waits.append(wait * SECTOR_TIME)
            t += wait * SECTOR_TIME * scale
            run = min(left, SECTORS_PER_TRACK - within)
            t += run * SECTOR_TIME * scale
            sector += run
            left -= run
        transfer = count * SECTOR_TIME
        self.last_access = t
        return {"motor": motor, "seek": seek, "rotate_start": waits[0] if waits else 0.0,
                "rotate_inside": sum(waits[1:]), "transfer": transfer, "end": t}


class FloppySimulator(fusepy.Operations):
    use_ns = True

    def __init__(self, backing):
        self.backing = backing
        self.head = threading.Lock()  # one request at a time, for as long as it takes
        self.mutex = threading.Lock()  # the disk, the faults and the log
        self.config = {"bad_writes": {}, "weak_writes": {}, "lost_writes": {}, "bad_reads": {},
                       "write_protected": False, "no_disk": False, "timed": False, "time_scale": 1.0,
                       "disk_change_at": 0}
        self.cached = {}  # sector -> [bytes of a lost write, reads left]
        self.busy = 0.0  # how long the drive takes for the request under way
        self.requests = 0
        self.entries = []
        self.drive = Drive()
        self.started = time.time_ns()

    # ---- files ----------------------------------------------------------
    def getattr(self, path, fh=None):
        return attributes(path, {DISK: FLOPPY_BYTES, "/control": 0, LOG: len(self.log_text())}, self.started)

    def readdir(self, path, fh):
        return [".", "..", "floppy.img", "control", "log"]

    def open(self, path, flags):
        if path not in (DISK, "/control", LOG):
            raise fusepy.FuseOSError(errno.ENOENT)
        # A write-protected disk refuses to be opened for writing, as the
        # kernel's floppy driver does.
        if path == DISK and flags & (os.O_WRONLY | os.O_RDWR) and self.config["write_protected"]:
            raise fusepy.FuseOSError(WRITE_PROTECTED_ERRNO)
        return 0

    def truncate(self, path, length, fh=None):
        if path != "/control":
            raise fusepy.FuseOSError(errno.EPERM)

    def log_text(self):
        with self.mutex:
            return log_text(self.entries)

    # ---- requests -------------------------------------------------------
    def read(self, path, size, offset, fh):
        if path == LOG:
            return self.log_text()[offset:offset + size]
        if path != DISK:
            return b""
        size = max(0, min(size, FLOPPY_BYTES - offset))
        first, count = offset // SECTOR, (offset + size + SECTOR - 1) // SECTOR - offset // SECTOR
        with self.head:
            self.busy = 0.0
            try:
                return self.read_disk(offset, size, first, count)
            finally:
                time.sleep(self.busy)  # the drive's time, with the log free to be read

    def read_disk(self, offset, size, first, count):
        with self.mutex:
            result = "ok"
            failure = None
            if self.disk_taken_out():
                failure, result = NO_DISK_ERRNO, "disk changed"
            elif self.config["no_disk"]:
                failure, result = NO_DISK_ERRNO, "no disk"
            elif self.take(self.config["bad_reads"], first, count) is not None:
                failure, result = errno.EIO, "bad sector"
            self.account("read", offset, size, first, count, result)
            if failure:
                raise fusepy.FuseOSError(failure)
            with open(self.backing, "rb") as disk:
                disk.seek(offset)
                data = bytearray(disk.read(size))
            for sector in range(first, first + count):
                if sector in self.cached and offset <= sector * SECTOR and (sector + 1) * SECTOR <= offset + size:
                    at = sector * SECTOR - offset
                    data[at:at + SECTOR] = self.cached[sector][0]
                    self.cached[sector][1] -= 1
                    if self.cached[sector][1] <= 0:
                        del self.cached[sector]
            return bytes(data)

    def write(self, path, data, offset, fh):
        if path == "/control":
            self.steer(json.loads(data.decode()))
            return len(data)
        if path != DISK:
            raise fusepy.FuseOSError(errno.EPERM)
        if offset >= FLOPPY_BYTES:
            raise fusepy.FuseOSError(errno.ENOSPC)
        data = data[:FLOPPY_BYTES - offset]
        first, count = offset // SECTOR, (offset + len(data) + SECTOR - 1) // SECTOR - offset // SECTOR
        with self.head:
            self.busy = 0.0
            try:
                return self.write_disk(data, offset, first, count)
            finally:
                time.sleep(self.busy)

    def write_disk(self, data, offset, first, count):
        with self.mutex:
            failure, result, kept = None, "ok", len(data)
            if self.disk_taken_out():
                failure, result, kept = NO_DISK_ERRNO, "disk changed", 0
            elif self.config["no_disk"]:
                failure, result, kept = NO_DISK_ERRNO, "no disk", 0
            elif self.config["write_protected"]:
                failure, result, kept = WRITE_PROTECTED_ERRNO, "write protected", 0
            else:
                bad = self.take(self.config["bad_writes"], first, count)
                if bad is not None:
                    failure, result, kept = errno.EIO, "bad sector", max(0, bad * SECTOR - offset)
            weak = []
            if failure is None:
                weak = [s for s in range(first, first + count)
                        if self.take(self.config["weak_writes"], s, 1) is not None]
            if weak:
                result = "not kept: %s" % ",".join(map(str, weak))
            lost = []
            if failure is None:
                lost = [s for s in range(first, first + count) if str(s) in self.config["lost_writes"]]
            if lost:
                result = "kept for a while: %s" % ",".join(map(str, lost))
            for sector in lost:
                at = sector * SECTOR - offset
                self.cached[sector] = [data[at:at + SECTOR], self.config["lost_writes"].pop(str(sector))]
            self.account("write", offset, len(data), first, count, result)
            with open(self.backing, "r+b") as disk:
                for at in range(0, kept, SECTOR):
                    if (offset + at) // SECTOR not in weak + lost:
                        disk.seek(offset + at)
                        disk.write(data[at:at + SECTOR])
            if failure:
                raise fusepy.FuseOSError(failure)
            return len(data)

    def disk_taken_out(self):
        """Counts the request; at the one that disk_change_at names, a blank
        disk takes the place of the one in the drive."""
        self.requests += 1
        if self.requests != self.config["disk_change_at"]:
            return False
        outside = self.backing + ".out"
        with open(outside, "wb") as disk:
            disk.write(BLANK_BYTE * FLOPPY_BYTES)
        self.swap_disks()
        return True

    def swap_disks(self):
        outside, swapping = self.backing + ".out", self.backing + ".swap"
        os.replace(self.backing, swapping)
        os.replace(outside, self.backing)
        os.replace(swapping, outside)

    def take(self, faults, first, count):
        """The first sector of first..first+count-1 with a fault left, which
        is used up once; None if there is none."""
        for sector in range(first, first + count):
            left = faults.get(str(sector))
            if left is None or left == 0:
                continue
            if left > 0:
                faults[str(sector)] = left - 1
            return sector
        return None

    def account(self, op, offset, size, first, count, result):
        """Logs the request; timed, sets how long the drive is busy with it."""
        entry = {"op": op, "offset": offset, "size": size, "result": result}
        if self.config["timed"]:
            now = time.monotonic()
            cost = self.drive.cost(first, count, now, self.config["time_scale"])
            for key in ("motor", "seek", "rotate_start", "rotate_inside", "transfer"):
                entry[key] = round(cost[key] * 1000, 3)
            self.busy = max(0.0, cost["end"] - now)
        self.entries.append(entry)

    def steer(self, change):
        with self.mutex:
            if change.pop("clear_log", False):
                self.entries = []
            if change.pop("swap_disks", False):
                self.swap_disks()
            for key, value in change.items():
                if key not in self.config:
                    raise fusepy.FuseOSError(errno.EINVAL)
                if isinstance(value, dict):
                    self.config[key].update({str(k): v for k, v in value.items()})
                else:
                    self.config[key] = value


def main(argv):
    if len(argv) != 2:
        sys.exit(__doc__.split("\n\n")[1])
    mountpoint, backing = argv
    if not os.path.exists(backing) or os.path.getsize(backing) != FLOPPY_BYTES:
        with open(backing, "wb") as disk:
            disk.write(BLANK_BYTE * FLOPPY_BYTES)
    mount(FloppySimulator(backing), mountpoint)


if __name__ == "__main__":
    main(sys.argv[1:])
