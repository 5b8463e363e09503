"""A file target is refused unopened when it is not a plain file. A loop
device is another name of what it lies over: a device job on it is refused
while another job has the file (or the loop device) behind it, while a
process has that file open for writing, and when that file is one that a
file target may not be (in a build folder, more than one name). Real loop
devices, as root."""
import contextlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
PATHS = [os.path.join(TOOLS, "mainjob"), TOOLS, os.path.join(TOOLS, "bench")]
sys.path[:0] = PATHS
from product import FLOPPY_BYTES  # noqa: E402

# Checks a target as the job does and holds it until standard input ends;
# each line read is a moment to check it again at.
CHECK = """
import sys
sys.path[:0] = %r
import targets
kind, path = sys.argv[1:]
target = targets.FileTarget(path, False, ()) if kind == "file" else targets.DeviceTarget(path, False)
target.check()
print("held", flush=True)
for line in sys.stdin:
    target.check_again(line.strip())
    print("passed", flush=True)
""" % PATHS


# The first check of a missing file, then, on a line of standard input, its
# making, as the job makes it after the build.
MAKE = """
import sys
sys.path[:0] = %r
import targets
target = targets.FileTarget(sys.argv[1], False, ())
print("missing" if not target.check() else "there", flush=True)
sys.stdin.readline()
target.make()
""" % PATHS

# Opens the FIFO at its path for writing, which waits for a reader.
WRITER = "import os, sys; os.close(os.open(sys.argv[1], os.O_WRONLY))"


class FileTargetTest(unittest.TestCase):
    def test_a_fifo_is_refused_without_being_opened(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        fifo = os.path.join(folder, "floppy.img")
        os.mkfifo(fifo)
        writer = subprocess.Popen([sys.executable, "-c", WRITER, fifo])
        try:
            done = subprocess.run([sys.executable, "-c", CHECK, "file", fifo], stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, timeout=30)
            self.assertEqual(1, done.returncode, done.stdout)
            self.assertIn("is not a plain file", done.stderr)
            # Real time: a writer that a reader let go ends at once, well within half a second.
            with self.assertRaises(subprocess.TimeoutExpired, msg="the FIFO's writer still waits for a reader"):
                writer.wait(0.5)
        finally:
            os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
            writer.wait(10)


    def test_a_missing_file_is_made_in_the_folder_checked_not_where_its_path_leads_by_then(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        checked, build = os.path.join(folder, "mine"), os.path.join(folder, "build")
        os.makedirs(os.path.join(build, "native"))
        open(os.path.join(build, "native", "CMakeCache.txt"), "w").close()
        os.mkdir(checked)
        path = os.path.join(checked, "floppy.img")
        job = subprocess.Popen([sys.executable, "-c", MAKE, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
        self.assertEqual("missing", job.stdout.readline().strip())
        os.rename(checked, checked + "-moved")
        os.symlink(build, checked)  # the path now leads into a build folder
        said = job.communicate("\n", timeout=30)
        self.assertEqual(1, job.returncode, said)
        self.assertIn("lies in %s, a build folder" % build, said[1])
        self.assertFalse(os.path.lexists(os.path.join(build, "floppy.img")), "nothing made in the build folder")


class LoopDeviceTargetTest(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0 or shutil.which("losetup") is None:
            self.skipTest("loop devices need root and losetup")
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        self.image = os.path.join(self.folder, "floppy.img")
        with open(self.image, "wb") as f:
            f.truncate(FLOPPY_BYTES)

    @contextlib.contextmanager
    def loops(self):
        """A list for the loop devices that add_loop sets up, detached at the end."""
        devices = []
        try:
            yield devices
        finally:
            for device in reversed(devices):
                subprocess.run(["losetup", "-d", device], stderr=subprocess.DEVNULL)

    def add_loop(self, devices, backing=None):
        """A loop device over backing, or the last one of devices, or the image."""
        done = subprocess.run(["losetup", "-f", "--show", backing or (devices[-1] if devices else self.image)],
                              capture_output=True, text=True)
        if done.returncode != 0:
            self.skipTest("no loop device to be had: %s" % done.stderr.strip())
        devices.append(done.stdout.strip())
        return devices[-1]

    def holder(self, kind, path):
        """A job's check of path, holding it until its standard input ends."""
        process = subprocess.Popen([sys.executable, "-c", CHECK, kind, path], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(process.wait, 10)
        self.addCleanup(process.stdout.close)
        self.addCleanup(process.stdin.close)
        lines = [process.stdout.readline().strip()]
        while lines[-1] and not lines[-1].startswith(("held", "refused")):
            lines.append(process.stdout.readline().strip())
        self.assertEqual("held", lines[-1], "the first job holds %s: %s" % (path, lines))
        return process

    def check(self, kind, path):
        return subprocess.run([sys.executable, "-c", CHECK, kind, path], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=30)

    def test_a_device_over_a_held_target_is_refused(self):
        # (case, loop devices made before the first job, after it; the first
        # job's target: the file or the first loop device)
        cases = [
            ("the loop device over the file", 0, 1, "file"),
            ("a loop device over that loop device", 0, 2, "file"),
            ("a loop device over a loop device that a job holds", 1, 1, "device"),
        ]
        for name, before, after, first in cases:
            with self.subTest(name), self.loops() as devices:
                for _ in range(before):
                    self.add_loop(devices)
                held = self.holder(first, self.image if first == "file" else devices[0])
                try:
                    for _ in range(after):
                        self.add_loop(devices)
                    done = self.check("device", devices[-1])
                finally:
                    held.stdin.close()
                    held.wait(10)
                self.assertEqual(1, done.returncode, "%s is refused: %s" % (devices[-1], done.stdout))
                self.assertIn("over the target of the main job (pid %d)" % held.pid, done.stderr)

    def test_a_device_over_a_file_open_for_writing_is_refused(self):
        with self.loops() as devices, open(self.image, "r+b"):
            device = self.add_loop(devices)
            done = self.check("device", device)
        self.assertEqual(1, done.returncode, "%s is refused: %s" % (device, done.stdout))
        self.assertIn("what it lies over is open for writing by process %d" % os.getpid(), done.stderr)

    def test_a_device_over_a_file_that_a_file_target_may_not_be_is_refused(self):
        build = os.path.join(self.folder, "build")
        os.makedirs(os.path.join(build, "native"))
        open(os.path.join(build, "native", "CMakeCache.txt"), "w").close()
        in_build = os.path.join(build, "floppy.img")
        shutil.copy(self.image, in_build)
        second = os.path.join(self.folder, "second-name.img")
        os.link(self.image, second)
        cases = [
            ("a file in a build folder", in_build, [], "lies over %s, in %s, a build folder" % (in_build, build)),
            ("a file with two names", second, [], "lies over %s, which has 2 names (hard links)" % second),
            ("through another loop device", in_build, [None], "lies over %s, in %s" % (in_build, build)),
        ]
        for name, backing, more, text in cases:
            with self.subTest(name), self.loops() as devices:
                self.add_loop(devices, backing)
                for _ in more:
                    self.add_loop(devices)
                done = self.check("device", devices[-1])
                self.assertEqual(1, done.returncode, "%s is refused: %s" % (devices[-1], done.stdout))
                self.assertIn(text, done.stderr)

    def test_a_size_changed_after_the_first_check_is_refused_before_start(self):
        # (case, the file's size by then, --any-size) -> the refusal's words, or None
        cases = [
            ("larger", 4 << 20, "holds 4,194,304 bytes, not 1,474,560 (give --any-size"),
            ("smaller", 737280, "holds 737,280 bytes, less than the 1,474,560 of the image"),
            ("the same", FLOPPY_BYTES, None),
        ]
        for name, size, text in cases:
            for kind in ("file", "device"):
                with self.subTest(name, kind=kind), self.loops() as devices:
                    os.truncate(self.image, FLOPPY_BYTES)
                    path = self.add_loop(devices) if kind == "device" else self.image
                    held = self.holder(kind, path)
                    os.truncate(self.image, size)
                    if kind == "device":
                        subprocess.run(["losetup", "-c", path], check=True)
                    held.stdin.write("before START\n")
                    held.stdin.close()
                    said = held.stdout.read()
                    held.wait(10)
                    if text is None:
                        self.assertEqual(("passed\n", 0), (said, held.returncode))
                    else:
                        self.assertEqual(1, held.returncode, said)
                        self.assertIn(text, said)
                        self.assertIn("before START: nothing was written", said)

    def test_a_device_over_a_free_file_is_taken(self):
        with self.loops() as devices:
            self.add_loop(devices)
            held = self.holder("device", self.add_loop(devices))
            held.stdin.close()
            held.wait(10)


if __name__ == "__main__":
    unittest.main()
