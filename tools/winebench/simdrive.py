"""The simulated floppy drive (tools/floppysim.py) as a run uses it."""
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


class SimulatedDrive:
    """The floppy drive simulator mounted in folder; map its path behind
    drive A:. stop() unmounts it, also after a failed test."""

    def __init__(self, folder, **config):
        self.folder = folder
        self.mount = os.path.join(folder, "mnt")
        self.backing = os.path.join(folder, "backing.img")
        self.path = os.path.join(self.mount, "floppy.img")
        os.makedirs(self.mount, exist_ok=True)
        for disk in (self.backing, self.backing + ".out"):
            if os.path.exists(disk):
                os.remove(disk)
        self.output = open(os.path.join(folder, "simulator.txt"), "w")
        self.process = subprocess.Popen([DEBIAN_PYTHON, SIMULATOR, self.mount, self.backing],
                                        stdout=self.output, stderr=subprocess.STDOUT)
        for _ in range(200):
            if os.path.exists(self.path) and os.path.getsize(self.path) == FLOPPY_BYTES:
                break
            if self.process.poll() is not None:
                raise RuntimeError("the simulator ended: see %s" % self.output.name)
            time.sleep(0.05)
        else:
            self.stop()
            raise RuntimeError("the simulator did not mount")
        if config:
            self.steer(**config)

    def steer(self, **change):
        """Changes the drive: bad_writes, weak_writes, bad_reads (sector ->
        count, -1 for always), write_protected, no_disk, timed, clear_log,
        disk_change_at (a request number), swap_disks."""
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
        subprocess.run(["fusermount3", "-u", self.mount], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            subprocess.run(["fusermount3", "-u", "-z", self.mount], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        self.process = None
        self.output.close()
