"""The main job with --device on a loop device backed by the simulated drive:
the program's writes and read-backs reach the drive, its boxes come through,
the progress is true, busy and read-only devices are refused, the final
check reads the disk, and a signal leaves nothing behind."""
import fcntl
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import tempfile
import termios
import threading
import time
import unittest

import bench
from bench import CHUNK, CHUNKS, FLOPPY_BYTES, MISMATCH, SECTOR, SUCCESS
from test_main_job import RUN, LoopDevices, main_job, main_job_environment


# A real drive's timing, ten times as fast: for the tests that need its
# proportions (chunks that take their time, a check after the copy), not its
# speed. A real drive's time, timed=True alone, where the speed itself counts.
PROPORTIONS = {"timed": True, "time_scale": 0.1}


def sector_in_chunk(chunk, at=10):
    return chunk * CHUNK // SECTOR + at


def first_difference(data, expected):
    return next(i for i in range(len(expected)) if data[i] != expected[i])


class LiveJob:
    """The main job running, its output lines taken as they come with the
    time they came at."""

    def __init__(self, test, *args, stdin="YES\n"):
        self.process = subprocess.Popen(["bash", RUN] + list(args), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, env=main_job_environment())
        self.process.stdin.write(stdin)
        self.process.stdin.close()
        self.lines = []
        self.errors = ""
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()
        test.addCleanup(self.kill)

    def read(self):
        for line in self.process.stdout:
            self.lines.append((time.monotonic(), line.rstrip("\n")))

    def wait_for_line(self, pattern, timeout=120):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for when, line in list(self.lines):
                if re.search(pattern, line):
                    return when, line
            if self.process.poll() is not None and not self.reader.is_alive():
                break
            time.sleep(0.05)
        raise AssertionError("no line %r; the output: %s" % (pattern, self.text()[-3000:]))

    def wait(self, timeout=300):
        code = self.process.wait(timeout=timeout)
        self.reader.join(10)
        self.errors = self.process.stderr.read()
        return code

    def text(self):
        return "\n".join(line for _, line in self.lines)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


class DeviceJobTest(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0 or shutil.which("losetup") is None:
            self.skipTest("loop devices need root and losetup")
        missing = bench.simulator_missing()
        if missing:
            self.skipTest("the simulated drive cannot run here: " + missing)
        self.loops = LoopDevices(self)

    def drive(self, **config):
        """A loop device over the simulated drive, and the drive."""
        # Outside the build folder: the job refuses a device over a file in one.
        folder = tempfile.mkdtemp(prefix="quorvel-device-")
        self.addCleanup(shutil.rmtree, folder, True)
        drive = bench.SimulatedDrive(os.path.join(folder, "drive"), **config)
        self.addCleanup(drive.stop)
        device = self.loops.attach_path(drive.path)
        self.addCleanup(self.loops.detach, device)  # before the drive stops: clean-ups run last first
        drive.steer(clear_log=True)
        return device, drive

    def assertJob(self, expected, done):
        self.assertEqual(expected, done.returncode, done.stdout[-3000:] + done.stderr[-3000:])
        self.assertNotIn("Traceback", done.stderr)

    def test_write_not_kept_gets_the_mismatch_box_and_retry_then_the_device_equals_the_image(self):
        device, drive = self.drive(weak_writes={sector_in_chunk(7): 1})
        done = main_job("--device", device, stdin="YES\nretry\n")
        self.assertJob(0, done)
        self.assertIn("the program's box: %s" % MISMATCH, done.stdout)
        self.assertEqual(1, done.stdout.count("the program's box:"), "one box")
        self.assertIn("answering Retry", done.stdout)
        self.assertIn("status: " + SUCCESS, done.stdout)
        self.assertIn("read back %s: equals the embedded image" % os.path.realpath(device), done.stdout)
        self.assertEqual(bench.raw_image(), drive.contents())
        self.assertIn("Type YES to go on: YES\n", done.stdout, "a piped answer ends its line")
        self.assertIn("Abort, Retry or Ignore? [a/r/i] retry\nanswering Retry", done.stdout)

    def test_an_ignored_error_on_a_disk_that_held_the_image_ends_with_1_and_says_why(self):
        device, drive = self.drive()
        with open(device, "r+b") as disk:  # the disk already holds the image
            disk.write(bench.raw_image())
            disk.flush()
            os.fsync(disk.fileno())
        self.assertEqual(bench.raw_image(), drive.contents())
        drive.steer(bad_writes={sector_in_chunk(6): 1}, clear_log=True)
        done = main_job("--device", device, "--yes", stdin="ignore\n")
        self.assertJob(1, done)
        self.assertIn("answering Ignore", done.stdout)
        self.assertIn("read back %s: equals the embedded image" % os.path.realpath(device), done.stdout)
        self.assertEqual("exit 1: the program finished with 1 ignored error (the floppy equals the image)",
                         done.stdout.rstrip().splitlines()[-1], "the last line says why the exit code is 1")

    def test_bad_write_sector_gets_the_programs_box_and_abort_ends_with_1(self):
        bad = sector_in_chunk(5)
        device, drive = self.drive(bad_writes={bad: -1})
        done = main_job("--device", device, stdin="YES\nabort\n")
        self.assertJob(1, done)
        self.assertEqual(1, done.stdout.count("the program's box:"), done.stdout)
        self.assertIn("answering Abort", done.stdout)
        self.assertIn("status: " + bench.CANCELLED, done.stdout)
        image = bench.raw_image()
        offset = first_difference(drive.contents(), image)
        self.assertEqual(bad, offset // SECTOR, "the sectors before the bad one were written")
        self.assertIn("DIFFERS FROM the embedded image at byte %d (offset %d: chunk 5 of %d, sector %d)"
                      % (offset + 1, offset, CHUNKS, offset // SECTOR), done.stdout)
        self.assertEqual("exit 1: the floppy differs from the image the program carries",
                         done.stdout.rstrip().splitlines()[-1])

    def test_no_disk_gets_the_box_and_the_job_ends_with_the_program(self):
        device, drive = self.drive(no_disk=True)
        begun = time.monotonic()
        done = main_job("--device", device, "--yes", timeout=120)  # no answer on standard input: Abort
        self.assertJob(1, done)
        self.assertLess(time.monotonic() - begun, 90, "the job does not wait beyond the program")
        self.assertEqual(1, done.stdout.count("the program's box:"), done.stdout)
        self.assertIn("answering Abort", done.stdout)
        self.assertIn("the program ended with exit code 0", done.stdout)
        self.assertEqual(b"\xF6" * FLOPPY_BYTES, drive.contents())

    def test_every_read_back_of_the_program_and_of_the_job_reaches_the_drive(self):
        device, drive = self.drive()
        done = main_job("--device", device, "--yes")
        self.assertJob(0, done)
        requests = [(entry["op"], entry["offset"], entry["size"]) for entry in drive.log()]
        program = [(op, k * CHUNK, CHUNK) for k in range(CHUNKS) for op in ("write", "read")] + [("read", 0, CHUNK)]
        job = [("read", k * CHUNK, CHUNK) for k in range(CHUNKS)]
        self.assertEqual(program + job, requests,
                         "each chunk written and read back, chunk 0 read once more, then the job's own check")
        self.assertEqual(bench.raw_image(), drive.contents())

    def test_progress_comes_spread_over_a_copy_on_a_timed_drive(self):
        # Proportions: the spread of the lines over the copy, not its length.
        device, drive = self.drive(**PROPORTIONS)
        job = LiveJob(self, "--device", device)
        start, _ = job.wait_for_line(r"^pressing START")
        end, _ = job.wait_for_line(r"^status: ", timeout=400)
        self.assertEqual(0, job.wait(), job.text()[-3000:] + job.errors[-3000:])
        copy = [(when, int(re.match(r"^copy\s+(\d+) %", line).group(1))) for when, line in job.lines
                if start <= when <= end and re.match(r"^copy\s+\d+ %", line)]
        took = end - start
        busy = sum(entry[key] for entry in drive.log()[:2 * CHUNKS + 1]
                   for key in ("motor", "seek", "rotate_start", "rotate_inside", "transfer"))
        self.assertGreater(busy / 1000 * PROPORTIONS["time_scale"], 0.5 * took,
                           "most of the copy's time is the timed drive's, which the lines are to follow")
        self.assertEqual(list(range(11)), [percent // 10 for _, percent in copy], "a line at each tenth of the copy")
        halfway = next(when for when, percent in copy if percent >= 50)
        self.assertGreater(halfway - start, 0.3 * took, "half the copy is not reported early")
        self.assertGreater(copy[-1][0] - copy[0][0], 0.7 * took, "the lines span the copy")
        text = job.text()
        self.assertRegex(text, r"START: .*phase copy, about .* on a real 1\.44 MB drive.*phase check.* in all",
                         "what START sets going, and how long, before it is pressed")
        self.assertLess(text.index("START: "), text.index("pressing START"))
        checks = [int(m.group(1)) for m in re.finditer(r"^check\s+(\d+) %", text, re.M)]
        self.assertEqual(100, checks[-1], "the check has its own 0-100 %")
        self.assertLess(checks[0], 10)
        self.assertEqual(list(range(11)), [percent // 10 for percent in checks], "a line at each tenth of the check")
        self.assertRegex(text, r"\ncopy: (1 min \d\d s|\d+ s|\d\.\d s) for 1,474,560 bytes, \d+\.\d KiB/s\n"
                               r"check: (1 min \d\d s|\d+ s|\d\.\d s) for 1,474,560 bytes, \d+\.\d KiB/s\n"
                               r"exit 0: [^\n]+$",
                         "the last lines: each phase's time and rate")

    def test_busy_and_read_only_devices_are_refused_before_the_prompt(self):
        def held_exclusively(device):
            fd = os.open(device, os.O_RDONLY | os.O_EXCL)
            self.addCleanup(os.close, fd)
            return "held open by process %d" % os.getpid()

        def under_another_loop(device):
            upper = self.loops.attach_path(device)
            return "under another loop device (%s)" % os.path.basename(upper)

        cases = [
            ("held open exclusively by another process", False, held_exclusively),
            ("a loop device under another loop device", False, under_another_loop),
            ("a read-only loop device", True, lambda device: "is read-only"),
        ]
        for name, read_only, hold in cases:
            with self.subTest(name):
                path = os.path.join(self.loops.folder, "%s.img" % len(self.loops.devices))
                with open(path, "wb") as f:
                    f.write(b"\xF6" * FLOPPY_BYTES)
                device = self.loops.attach_path(path, read_only=read_only)
                reason = hold(device)
                done = main_job("--device", device, stdin="YES\n", timeout=60)
                self.assertJob(1, done)
                self.assertIn("refused: %s" % device, done.stderr)
                self.assertIn(reason, done.stderr)
                self.assertNotIn("Type YES", done.stdout, "refused before the prompt")
                with open(path, "rb") as f:
                    self.assertEqual(b"\xF6" * FLOPPY_BYTES, f.read(), "nothing written")

    def test_final_check_with_another_holder_reads_the_disk_and_finds_a_lost_write(self):
        # The drive keeps chunk 9's sector in its cache for two reads: the
        # program's read-back and another process's buffered read, which
        # leaves the new bytes in the kernel's page cache. Then the drive
        # forgets them. A check that read the page cache would see the image.
        # A real drive's time until the holder has read, so that the rest of
        # the copy leaves a wide gap before the check; untimed after.
        lost = sector_in_chunk(9)
        device, drive = self.drive(timed=True, lost_writes={lost: 2})
        job = LiveJob(self, "--device", device, "--yes", stdin="")
        job.wait_for_line(r"^copy\s+(2[4-9]|[3-9]\d) %", timeout=200)  # chunk 10 has passed too
        with open(device, "rb") as holder:
            holder.seek(9 * CHUNK)
            drive.steer(timed=False)  # the page cache reads in pages: quickly, to leave the copy's timing alone
            self.assertEqual(bench.raw_image()[9 * CHUNK:10 * CHUNK], holder.read(CHUNK), "the drive's cache")
            code = job.wait()
        self.assertEqual(1, code, job.text()[-3000:] + job.errors[-3000:])
        self.assertIn("status: " + SUCCESS, job.text(), "the program's own read-back was served by the cache")
        offset = first_difference(drive.contents(), bench.raw_image())
        self.assertEqual(lost, offset // SECTOR)
        self.assertIn("DIFFERS FROM the embedded image at byte %d (offset %d: chunk 9 of %d, sector %d)"
                      % (offset + 1, offset, CHUNKS, lost), job.text())

    def test_signals_mid_copy_stop_everything_and_leave_nothing_mounted(self):
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal.Signals(number).name):
                # A real drive's time: the signal comes far from the copy's
                # end, and the wait for the first chunk costs a few seconds.
                device, drive = self.drive(timed=True)
                job = LiveJob(self, "--device", device)
                job.wait_for_line(r"private Xvfb \(:\d+\)")
                job.wait_for_line(r"^copy\s+([1-9]\d*) %")
                # The job's own Xvfb, its child (run.sh execs the job).
                xvfb = {pid: command for pid, command in
                        processes(lambda command, environment: command.split(" ")[0].endswith("Xvfb")).items()
                        if parent_of(pid) == job.process.pid}
                self.assertEqual(1, len(xvfb), "the job's Xvfb runs")
                passthrough = processes(lambda command, environment: "passthrough.py %s " % device in command)
                wine = processes(lambda command, environment: ("WINEPREFIX=" + bench.PREFIX).encode() in environment)
                self.assertEqual(1, len(passthrough), "the pass-through runs")
                self.assertTrue(wine, "Wine runs")

                job.process.send_signal(number)
                self.assertEqual(128 + number, job.wait(timeout=90), job.text()[-2000:] + job.errors[-2000:])
                self.assertIn("interrupted by %s" % signal.Signals(number).name, job.errors)
                self.assertIn("may hold part of the image", job.errors)
                self.assertNotIn("Traceback", job.errors)
                self.assertEqual([], self.mounted(), "nothing of the run stays mounted")
                for pid, command in sorted({**xvfb, **passthrough, **wine}.items()):
                    self.assertFalse(alive(pid, command), "left running: %d %s" % (pid, command))
                self.assertEqual({}, processes(lambda command, environment: ("WINEPREFIX=" + bench.PREFIX).encode()
                                               in environment), "no Wine process of the prefix")
                self.loops.detach(device)
                drive.stop()

    def test_a_second_job_is_refused_and_a_wine_ended_under_a_job_ends_it_with_its_word(self):
        # A real drive's time: the first job is still copying through the
        # second one's refusal and the wineserver -k, whatever the load.
        device, drive = self.drive(timed=True)
        job = LiveJob(self, "--device", device)
        job.wait_for_line(r"^copy\s+([1-9]\d*) %")
        other = os.path.join(self.loops.folder, "other.img")
        begun = time.monotonic()
        second = main_job("--image", other, timeout=60)
        self.assertJob(1, second)
        self.assertIn("refused: the Wine prefix %s is in use by the main job (pid %d)"
                      % (bench.PREFIX, job.process.pid), second.stderr)
        self.assertLess(time.monotonic() - begun, 20, "refused at once, before any build")
        self.assertNotIn("building", second.stdout)
        self.assertFalse(os.path.exists(other), "nothing made")

        env = dict(os.environ, WINEPREFIX=bench.PREFIX)
        subprocess.run(["wineserver", "-k"], env=env, check=False)
        self.assertEqual(1, job.wait(timeout=90), job.text()[-2000:] + job.errors[-2000:])
        self.assertNotIn("Traceback", job.errors)
        self.assertIn("the program's Wine ended before the job did", job.errors)
        self.assertIn("may hold part of the image", job.errors)
        self.assertEqual([], self.mounted(), "nothing of the run stays mounted")

    def test_a_closed_terminal_ends_the_job_at_a_box_with_129(self):
        # Proportions: progress lines, with rate and time left, before the box.
        device, drive = self.drive(bad_writes={sector_in_chunk(4): -1}, **PROPORTIONS)
        master, slave = pty.openpty()
        process = subprocess.Popen(["bash", RUN, "--device", device, "--yes"], stdin=slave, stdout=slave,
                                   stderr=slave, env=main_job_environment(), start_new_session=True,
                                   preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        self.addCleanup(lambda: process.poll() is None and (process.kill(), process.wait()))
        os.close(slave)
        seen = b""
        deadline = time.monotonic() + 200
        while b"Abort, Retry or Ignore?" not in seen and time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 1)
            if ready:
                try:
                    seen += os.read(master, 65536)
                except OSError:
                    break
        text = seen.decode(errors="replace")
        self.assertIn("Abort, Retry or Ignore?", text)
        rewritten = [line for line in re.split(r"[\r\n]+", text) if line.startswith("copy ")]
        self.assertTrue(any(re.search(r"^copy\s+\d+ %.* \d+\.\d KiB/s, (\d+ s|\d+\.\d s|\d+ min \d\d s) left",
                                      line) for line in rewritten), "rate and time left on a terminal: %r" % rewritten)
        self.assertIn("\rcopy ", text, "the line is rewritten in place")

        os.close(master)
        closed = time.monotonic()
        self.assertEqual(128 + signal.SIGHUP, process.wait(timeout=60))
        took = time.monotonic() - closed
        self.assertLess(took, 10, "the job ends at once, not when the program gives up")
        self.assertEqual([], self.mounted(), "nothing of the run stays mounted")
        self.assertEqual({}, processes(lambda command, environment: ("WINEPREFIX=" + bench.PREFIX).encode()
                                       in environment), "no Wine process of the prefix")

    def test_a_disk_change_then_retry_writes_the_new_disk_whole(self):
        device, drive = self.drive(disk_change_at=11)
        done = main_job("--device", device, "--yes", stdin="retry\n")
        self.assertJob(0, done)
        self.assertEqual(1, done.stdout.count("the program's box:"), done.stdout)
        self.assertIn("answering Retry", done.stdout)
        self.assertIn("read back %s: equals the embedded image" % os.path.realpath(device), done.stdout)
        self.assertEqual(bench.raw_image(), drive.contents(), "the new disk holds the image")

    def mounted(self):
        with open("/proc/self/mounts") as f:
            return [line for line in f if os.path.join(bench.WINE_DIR, "passthrough") in line]


def command_of(pid):
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        return f.read().replace(b"\0", b" ").decode(errors="replace").strip()


def parent_of(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except OSError:
        return None


def processes(chosen):
    """pid -> command line of the processes for which chosen(command line,
    environment) holds."""
    found = {}
    for pid in (int(p) for p in os.listdir("/proc") if p.isdigit()):
        try:
            command = command_of(pid)
            with open("/proc/%d/environ" % pid, "rb") as f:
                environment = f.read().split(b"\0")
        except OSError:
            continue
        if chosen(command, environment):
            found[pid] = command
    return found


def alive(pid, command):
    try:
        return command_of(pid) == command
    except OSError:
        return False


if __name__ == "__main__":
    unittest.main()
