"""The main job's target held from the first check to the end: one job at a
time on a file or a device, whichever build folder it runs from; a target
that comes into use before START is refused, and a path that names another
file after the copy is noticed; kill -9 of the job leaves nothing of it
running, and the next job runs; what a job killed with its watcher left, the
next job in its prefix clears and names, and a job elsewhere leaves alone."""
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import bench
from test_main_job import LoopDevices, main_job, main_job_environment
from test_main_job_device import LiveJob, processes

FLOPPY = bench.FLOPPY_BYTES
# How long everything of a job killed with SIGKILL may take to go: its
# watcher ends Wine, which takes a moment to go down.
GONE_SECONDS = 15


def of_job(pid):
    """The processes that carry the mark of the job with pid."""
    mark = ("QUORVEL_JOB=%d-" % pid).encode()
    return processes(lambda command, environment: any(entry.startswith(mark) for entry in environment))


def of_prefix():
    return processes(lambda command, environment: ("WINEPREFIX=" + bench.PREFIX).encode() in environment)


class TargetTest(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0 or shutil.which("losetup") is None:
            self.skipTest("loop devices and the simulated drive need root and losetup")
        self.folder = tempfile.mkdtemp(prefix="quorvel-target-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def slow_file(self):
        """A plain file outside every build folder that takes a real drive's
        time to write: the simulated drive's floppy.img, mounted here."""
        missing = bench.simulator_missing()
        if missing:
            self.skipTest("the simulated drive cannot run here: " + missing)
        drive = bench.SimulatedDrive(os.path.join(self.folder, "drive"), timed=True)
        self.addCleanup(drive.stop)
        drive.steer(clear_log=True)
        return drive

    def other_build_folder(self):
        """A build folder of its own (its own Wine prefix and its lock) with
        the stock build's creator in it."""
        other = os.path.join(self.folder, "other-build")
        os.makedirs(other)
        for part in ("native", "windows"):
            os.symlink(os.path.join(bench.BUILD, part), os.path.join(other, part))
        return other

    def assertGone(self, pid):
        deadline = time.monotonic() + GONE_SECONDS
        while time.monotonic() < deadline and (of_job(pid) or of_prefix() or self.mounted()):
            time.sleep(0.2)
        self.assertEqual({}, of_job(pid), "nothing the job started is running")
        self.assertEqual({}, of_prefix(), "no Wine process of the prefix")
        self.assertEqual([], self.mounted(), "nothing of the job stays mounted")

    def mounted(self):
        with open("/proc/self/mounts") as f:
            return [line for line in f if os.path.join(bench.WINE_DIR, "passthrough") in line]

    def test_a_second_job_on_the_same_file_from_another_build_folder_is_refused_at_once(self):
        drive = self.slow_file()
        job = LiveJob(self, "--image", drive.path, stdin="")
        job.wait_for_line(r"^copy\s+([1-9]\d*) %", timeout=200)
        env = dict(main_job_environment(), QUORVEL_BUILD=self.other_build_folder())
        begun = time.monotonic()
        second = subprocess.run(["bash", os.path.join(bench.TOP, "scripts", "run.sh"), "--image", drive.path],
                                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60, env=env)
        self.assertEqual(1, second.returncode, second.stdout + second.stderr)
        self.assertIn("is the target of the main job (pid %d)" % job.process.pid, second.stderr)
        self.assertLess(time.monotonic() - begun, 20, "refused at once, before any build")
        self.assertNotIn("building", second.stdout)
        self.assertNotIn("Traceback", second.stderr)
        job.kill()
        self.assertGone(job.process.pid)

    def test_a_target_that_comes_under_a_loop_device_before_start_is_refused(self):
        loops = LoopDevices(self)
        path = os.path.join(self.folder, "floppy.img")
        with open(path, "wb") as f:
            f.write(b"\xF6" * FLOPPY)
        device = loops.attach(FLOPPY)
        # (the job's words for the target, what the test reads back, what the loop device over it is called)
        cases = [(["--image", path], path, "the backing file of loop device %s"),
                 (["--device", device, "--yes"], device, "under another loop device (%s)")]
        for args, target, phrase in cases:
            with self.subTest(args[0]):
                job = LiveJob(self, *args, stdin="")
                job.wait_for_line(r"^drive A: is ")
                upper = loops.attach_path(target)
                code = job.wait(timeout=120)
                loops.detach(upper)
                self.assertEqual(1, code, job.text()[-2000:] + job.errors[-2000:])
                self.assertIn("refused: %s is in use before START (%s): nothing was written"
                              % (target, phrase % os.path.basename(upper)), job.errors)
                self.assertNotIn("pressing START", job.text())
                self.assertNotIn("Traceback", job.errors)
                with open(target, "rb") as f:
                    self.assertEqual(b"\xF6" * FLOPPY, f.read(FLOPPY), "nothing written")

    def test_a_path_pointed_elsewhere_during_the_copy_is_noticed_after_it_and_the_other_file_kept(self):
        drive = self.slow_file()
        link = os.path.join(self.folder, "floppy.img")
        os.symlink(drive.path, link)
        other = os.path.join(self.folder, "other.img")
        with open(other, "wb") as f:
            f.write(b"\xF6" * FLOPPY)
        job = LiveJob(self, "--image", link, stdin="")
        job.wait_for_line(r"^copy\s+([1-9]\d*) %", timeout=200)
        os.remove(link)
        os.symlink(other, link)
        drive.steer(timed=False)
        self.assertEqual(1, job.wait(timeout=300), job.text()[-2000:] + job.errors[-2000:])
        self.assertIn("refused: %s names another file after the copy than the one the job checked and holds: the "
                      "copy went to the one it holds" % link, job.errors)
        self.assertNotIn("Traceback", job.errors)
        with open(other, "rb") as f:
            self.assertEqual(b"\xF6" * FLOPPY, f.read(), "the file the path names now is not written")
        self.assertEqual(bench.raw_image(), drive.contents(), "the copy went to the file checked")

    def test_kill_9_mid_copy_on_a_file_leaves_nothing_running_and_the_next_job_runs(self):
        drive = self.slow_file()
        job = LiveJob(self, "--image", drive.path, stdin="")
        job.wait_for_line(r"^copy\s+([1-9]\d*) %", timeout=200)
        self.assertTrue(of_job(job.process.pid), "the job's Wine runs, with the job's mark")
        job.process.send_signal(signal.SIGKILL)
        self.assertEqual(-signal.SIGKILL, job.wait(timeout=60))
        self.assertGone(job.process.pid)
        self.assertIn("the main job (pid %d) ended without its clean-up: stopped " % job.process.pid, job.errors)
        drive.steer(timed=False)
        done = main_job("--image", drive.path, timeout=300)
        self.assertEqual(0, done.returncode, done.stdout[-3000:] + done.stderr[-3000:])
        self.assertIn("read back %s: equals the embedded image" % drive.path, done.stdout)
        self.assertEqual(bench.raw_image(), drive.contents())

    def test_kill_9_mid_copy_on_the_simulated_drive_leaves_nothing_running_and_the_next_job_runs(self):
        drive = self.slow_file()
        loops = LoopDevices(self)
        device = loops.attach_path(drive.path)
        job = LiveJob(self, "--device", device, "--yes", stdin="")
        job.wait_for_line(r"^copy\s+([1-9]\d*) %", timeout=200)
        self.assertTrue(self.mounted(), "the pass-through is mounted")
        job.process.send_signal(signal.SIGKILL)
        self.assertEqual(-signal.SIGKILL, job.wait(timeout=60))
        self.assertGone(job.process.pid)
        self.assertRegex(job.errors, r"the main job \(pid %d\) ended without its clean-up: stopped .*python3.*; "
                                     r"unmounted .*passthrough" % job.process.pid)
        drive.steer(timed=False)
        done = main_job("--device", device, "--yes", timeout=300)
        self.assertEqual(0, done.returncode, done.stdout[-3000:] + done.stderr[-3000:])
        self.assertNotIn("Traceback", done.stderr)
        self.assertEqual(bench.raw_image(), drive.contents())
        self.assertTrue(done.stdout.rstrip().endswith(
            "exit 0: the floppy equals the image the program carries, and the program said it succeeded"),
            done.stdout[-500:])

    def killed_with_its_watcher(self):
        """A device job on the timed drive killed mid-copy together with its
        watcher: the job, its device and the drive."""
        drive = self.slow_file()
        loops = LoopDevices(self)
        device = loops.attach_path(drive.path)
        job = LiveJob(self, "--device", device, "--yes", stdin="")
        job.wait_for_line(r"^copy\s+([1-9]\d*) %", timeout=200)
        watchers = [pid for pid in processes(lambda command, environment: "main-job.py" in command)
                    if parent_of(pid) == job.process.pid]
        self.assertEqual(1, len(watchers), "the job's watcher runs")
        os.kill(watchers[0], signal.SIGKILL)
        job.process.send_signal(signal.SIGKILL)
        self.assertEqual(-signal.SIGKILL, job.wait(timeout=60))
        self.assertTrue(of_job(job.process.pid), "with its watcher gone, the job's Wine runs on")
        return job, device, drive

    def test_what_a_job_and_its_watcher_killed_together_left_is_cleared_by_the_next_job(self):
        job, device, drive = self.killed_with_its_watcher()
        drive.steer(timed=False)
        done = main_job("--device", device, "--yes", timeout=300)
        self.assertEqual(0, done.returncode, done.stdout[-3000:] + done.stderr[-3000:])
        self.assertRegex(done.stdout, r"stopped \d+ processes left by main jobs that have ended: ")
        self.assertIn("a FUSE mount left by a main job that has ended", done.stdout)
        self.assertIn("of the main job (pid %d), which has ended, was left; it is taken over" % job.process.pid,
                      done.stdout, "the killed job's lock is said to be left")
        self.assertEqual({}, of_job(job.process.pid))
        self.assertEqual(bench.raw_image(), drive.contents())

    def test_what_a_killed_job_left_is_left_alone_by_a_job_in_another_prefix_on_another_target(self):
        job, device, drive = self.killed_with_its_watcher()
        drive.steer(timed=False)
        elsewhere = subprocess.run(["bash", os.path.join(bench.TOP, "scripts", "run.sh"), "--image",
                                    os.path.join(self.folder, "elsewhere.img")], stdin=subprocess.DEVNULL,
                                   capture_output=True, text=True, timeout=300,
                                   env=dict(main_job_environment(), QUORVEL_BUILD=self.other_build_folder()))
        self.assertEqual(0, elsewhere.returncode, elsewhere.stdout[-3000:] + elsewhere.stderr[-3000:])
        # What a job stops it names. Whether the killed job's processes still
        # run is not asked: a main job of another checkout on this machine
        # may be of a version that ends every ended job's leftovers.
        self.assertNotIn("left by main jobs that have ended", elsewhere.stdout,
                         "they are the next job's in their prefix, on their target")
        self.assertNotIn("a FUSE mount left by a main job that has ended", elsewhere.stdout)
        done = main_job("--device", device, "--yes", timeout=300)  # clears them, as the test above shows
        self.assertEqual(0, done.returncode, done.stdout[-3000:] + done.stderr[-3000:])
        self.assertEqual({}, of_job(job.process.pid))


def parent_of(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return None


if __name__ == "__main__":
    unittest.main()
