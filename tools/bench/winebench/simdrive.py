"""The FUSE drives as a run uses them: the simulated drive
(tools/bench/floppysim.py), and the base that the main job's pass-through to
a block device builds on."""
import json
import os
import shutil
import subprocess
import time

from product import FLOPPY_BYTES

from .paths import BENCH

SIMULATOR = os.path.join(BENCH, "floppysim.py")
DEBIAN_PYTHON = "/usr/bin/python3"  # the one with Debian's fusepy


def simulator_missing(packages=True):
    """Why a FUSE drive cannot run here, or None. Without packages, only what
    installing Debian's packages cannot mend: root and the kernel's FUSE."""
    if os.geteuid() != 0:
        return "mounting a FUSE drive needs root"
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse (the kernel's FUSE)"
    if not packages:
        return None
    if shutil.which("fusermount3") is None:
        return "no fusermount3 (Debian package fuse3)"
    if subprocess.run([DEBIAN_PYTHON, "-c", "import fusepy"], stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL).returncode != 0:
        return "no fusepy for %s (Debian package python3-fusepy)" % DEBIAN_PYTHON
    return None


def mounted(path):
    """Whether path is a mount point, also of a FUSE program that has ended
    (whose mount point a stat no longer reaches)."""
    with open("/proc/self/mounts") as f:
        return any(line.split()[1] == os.path.abspath(path) for line in f if len(line.split()) > 1)


class FuseDrive:
    """A FUSE program with a floppy.img and a log, mounted in folder/mnt; map
    its path behind drive A:. stop() unmounts it, also after a failure."""

    def start(self, folder, program, before, after):
        """Mounts program in folder/mnt: before and after the mount point come
        its other arguments."""
        self.folder = folder
        self.mount = os.path.join(folder, "mnt")
        self.path = os.path.join(self.mount, "floppy.img")
        os.makedirs(self.mount, exist_ok=True)
        self.output = open(os.path.join(folder, "output.txt"), "w")
        # A session of its own: a Ctrl-C on the terminal is for the caller,
        # which unmounts it in its own time.
        self.process = subprocess.Popen([DEBIAN_PYTHON, program] + list(before) + [self.mount] + list(after),
                                        stdout=self.output, stderr=subprocess.STDOUT, start_new_session=True)
        for _ in range(200):
            if os.path.exists(self.path) and os.path.getsize(self.path) == FLOPPY_BYTES:
                return
            if self.process.poll() is not None:
                self.process = None
                self.output.close()
                with open(self.output.name) as f:
                    raise RuntimeError("the FUSE drive ended: %s" % f.read().strip())
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("the FUSE drive did not mount")

    def log(self):
        with open(os.path.join(self.mount, "log")) as f:
            return [json.loads(line) for line in f if line.strip()]

    def stop(self):
        if self.process is None:
            return
        for _ in range(50):  # a process that is ending may still hold a file open for a moment
            if subprocess.run(["fusermount3", "-u", self.mount], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0 or self.process.poll() is not None:
                break
            time.sleep(0.1)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        if mounted(self.mount):  # the FUSE program is gone, the mount is not
            subprocess.run(["fusermount3", "-u", "-z", self.mount], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        self.process = None
        self.output.close()


class SimulatedDrive(FuseDrive):
    """The floppy drive simulator mounted in folder."""

    def __init__(self, folder, **config):
        self.backing = os.path.join(folder, "backing.img")
        for disk in (self.backing, self.backing + ".out"):
            if os.path.exists(disk):
                os.remove(disk)
        self.start(folder, SIMULATOR, [], [self.backing])
        if config:
            self.steer(**config)

    def steer(self, **change):
        """Changes the drive: bad_writes, weak_writes, lost_writes, bad_reads
        (sector -> count, -1 for always), write_protected, no_disk, timed,
        time_scale (with timed: 0.1 is a real drive's timing ten times as
        fast), clear_log, disk_change_at (a request number), swap_disks."""
        with open(os.path.join(self.mount, "control"), "w") as control:
            control.write(json.dumps(change))

    def contents(self):
        """The bytes of the disk in the drive."""
        with open(self.backing, "rb") as f:
            return f.read()
