"""The FUSE floppy drive (tools/floppysim.py) as a run uses it: the simulated
drive, or the pass-through to a block device."""
import json
import os
import shutil
import subprocess
import time

from product import FLOPPY_BYTES

from .paths import TOOLS

SIMULATOR = os.path.join(TOOLS, "floppysim.py")
DEBIAN_PYTHON = "/usr/bin/python3"  # the one with Debian's fusepy


def simulator_missing():
    """Why the simulated drive cannot run here, or None."""
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse"
    if shutil.which("fusermount3") is None:
        return "no fusermount3 (Debian package fuse3)"
    if subprocess.run([DEBIAN_PYTHON, "-c", "import fusepy"], stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL).returncode != 0:
        return "no fusepy for %s (Debian package python3-fusepy)" % DEBIAN_PYTHON
    if os.geteuid() != 0:
        return "mounting the simulated drive needs root"
    return None


def mounted(path):
    """Whether path is a mount point, also of a FUSE program that has ended
    (whose mount point a stat no longer reaches)."""
    with open("/proc/self/mounts") as f:
        return any(line.split()[1] == os.path.abspath(path) for line in f if len(line.split()) > 1)


class SimulatedDrive:
    """The floppy drive simulator mounted in folder; map its path behind
    drive A:. stop() unmounts it, also after a failed test."""

    def __init__(self, folder, **config):
        self.backing = os.path.join(folder, "backing.img")
        for disk in (self.backing, self.backing + ".out"):
            if os.path.exists(disk):
                os.remove(disk)
        self.start(folder, [self.backing])
        if config:
            self.steer(**config)

    def start(self, folder, arguments, before=()):
        """Mounts the FUSE program in folder/mnt: before and after the mount
        point come its other arguments."""
        self.folder = folder
        self.mount = os.path.join(folder, "mnt")
        self.path = os.path.join(self.mount, "floppy.img")
        os.makedirs(self.mount, exist_ok=True)
        self.output = open(os.path.join(folder, "simulator.txt"), "w")
        # A session of its own: a Ctrl-C on the terminal is for the caller,
        # which unmounts it in its own time.
        self.process = subprocess.Popen([DEBIAN_PYTHON, SIMULATOR] + list(before) + [self.mount] + arguments,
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

    def steer(self, **change):
        """Changes the drive: bad_writes, weak_writes, lost_writes, bad_reads
        (sector -> count, -1 for always), write_protected, no_disk, timed,
        clear_log, disk_change_at (a request number), swap_disks."""
        with open(os.path.join(self.mount, "control"), "w") as control:
            control.write(json.dumps(change))

    def log(self):
        with open(os.path.join(self.mount, "log")) as f:
            return [json.loads(line) for line in f if line.strip()]

    def contents(self):
        """The bytes of the disk in the drive."""
        with open(self.backing, "rb") as f:
            return f.read()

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


class PassThrough(SimulatedDrive):
    """The FUSE drive in folder passing every request through to a block
    device: see DevicePassThrough in tools/floppysim.py. Map its path behind
    drive A:; stop() unmounts it and closes the device."""

    def __init__(self, folder, device):
        self.backing = device
        self.start(folder, [], before=["--device", device])
