"""The README's main job, scripts/run.sh, as a user runs it: on loop devices,
without standard input, --help in a clean clone, and the Windows package."""
import fcntl
import hashlib
import os
import shutil
import stat
import subprocess
import tempfile
import time
import unittest

import bench
from winebench.prefix import command_line, prefix_processes

RUN = os.path.join(bench.TOP, "scripts", "run.sh")
FLOPPY = bench.FLOPPY_BYTES
LOOP_CTL_ADD, LOOP_CTL_REMOVE = 0x4C80, 0x4C81
# The first number tried for a loop device of a test's own: "losetup -f"
# takes the lowest free one, and makes one when none is free.
FRESH_LOOP = 4096


def main_job(*args, stdin=None, timeout=600):
    return subprocess.run(["bash", RUN] + list(args), input=stdin, stdin=None if stdin is not None else subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=timeout, env=main_job_environment())


def main_job_environment():
    env = dict(os.environ)
    env.pop("DISPLAY", None)  # the headless run, as in CI
    return env


class LoopDevices:
    """Loop devices over files in a temporary folder, detached at the end."""

    def __init__(self, test):
        self.folder = tempfile.mkdtemp(prefix="quorvel-loop-")
        self.devices = []
        self.added, self.claims = [], []  # new loop devices, and their exclusive opens
        test.addCleanup(self.close)

    def attach(self, size, fill=b"\xF6"):
        path = os.path.join(self.folder, "disk%d.img" % len(self.devices))
        with open(path, "wb") as f:
            f.write(fill * size if size <= FLOPPY else b"")
        if size > FLOPPY:
            os.truncate(path, size)
        return self.attach_path(path)

    def attach_path(self, path, read_only=False):
        """A loop device over path: a file, or another block device."""
        done = subprocess.run(["losetup", "-f", "--show"] + (["-r"] if read_only else []) + [path],
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise unittest.SkipTest("losetup is not permitted here: %s" % done.stderr.strip())
        self.devices.append(done.stdout.strip())
        return self.devices[-1]

    def unbound(self):
        """A loop device with nothing behind it, which no one else can take
        meanwhile: "losetup -f" only names the first free one, which another
        test may set up at once. A new one, numbered far above those that
        losetup hands out, under a node of this folder, held exclusively (a
        loop device that another opener claims cannot be set up) until the
        end, when it is removed."""
        try:
            control = os.open("/dev/loop-control", os.O_RDWR | os.O_CLOEXEC)
        except OSError as error:
            raise unittest.SkipTest("no new loop device to be had: %s" % error.strerror)
        try:
            number = FRESH_LOOP
            while True:
                try:
                    number = fcntl.ioctl(control, LOOP_CTL_ADD, number)
                    break
                except FileExistsError:
                    number += 1
                except OSError as error:
                    raise unittest.SkipTest("no new loop device to be had: %s" % error.strerror)
        finally:
            os.close(control)
        self.added.append(number)
        with open("/sys/block/loop%d/dev" % number) as f:
            major, minor = (int(part) for part in f.read().split(":"))
        node = os.path.join(self.folder, "loop%d" % number)
        os.mknod(node, stat.S_IFBLK | 0o600, os.makedev(major, minor))
        self.claims.append(os.open(node, os.O_RDONLY | os.O_EXCL | os.O_CLOEXEC))
        return node

    def detach(self, device):
        if device in self.devices:
            self.devices.remove(device)
            subprocess.run(["losetup", "-d", device], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def close(self):
        for device in reversed(list(self.devices)):
            self.detach(device)
        for fd in self.claims:
            os.close(fd)
        if self.added:
            control = os.open("/dev/loop-control", os.O_RDWR | os.O_CLOEXEC)
            for number in self.added:
                try:
                    fcntl.ioctl(control, LOOP_CTL_REMOVE, number)
                except OSError:
                    pass  # taken by someone once let go: theirs now
            os.close(control)
        shutil.rmtree(self.folder, ignore_errors=True)


NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def reachable_copy_of_the_main_job(test):
    """scripts/run.sh and tools/ copied to a folder that any user can read,
    for a user who may not reach the checkout (one in a folder of mode 700):
    the copy's run.sh. Skips when no such folder can be made here."""
    folder = tempfile.mkdtemp(prefix="quorvel-main-job-")
    test.addCleanup(shutil.rmtree, folder, True)
    os.makedirs(os.path.join(folder, "scripts"))
    shutil.copy(RUN, os.path.join(folder, "scripts"))
    shutil.copytree(os.path.join(bench.TOP, "tools"), os.path.join(folder, "tools"),
                    ignore=shutil.ignore_patterns("__pycache__"))
    subprocess.run(["chmod", "-R", "a+rX", folder], check=True)
    run = os.path.join(folder, "scripts", "run.sh")
    if subprocess.run(NOBODY + ["test", "-r", run]).returncode != 0:
        test.skipTest("user 65534 cannot reach %s (the refusal has its own test: tests/mainjob/test_preflight.py)"
                      % folder)
    return run


class MainJobTest(unittest.TestCase):
    def loops(self):
        if os.geteuid() != 0 or shutil.which("losetup") is None:
            self.skipTest("loop devices need root and losetup")
        return LoopDevices(self)

    def device_bytes(self, device, count=FLOPPY):
        with open(device, "rb") as f:
            return f.read(count)

    def assertRefused(self, done, reason):
        self.assertEqual(1, done.returncode, done.stdout + done.stderr)
        self.assertIn("refused", done.stderr)
        self.assertIn(reason, done.stderr)
        self.assertNotIn("Traceback", done.stderr)
        self.assertNotIn("Type YES", done.stdout, "refused before the confirmation")

    def test_floppy_sized_loop_device_is_written_read_back_and_equal(self):
        device = self.loops().attach(FLOPPY)
        file_run = os.path.join(bench.WINE_DIR, "runs", "main-job", "floppy.img")
        before = open(file_run, "rb").read() if os.path.exists(file_run) else None

        done = main_job("--device", device, stdin="YES\n")

        self.assertEqual(0, done.returncode, done.stdout[-3000:] + done.stderr[-3000:])
        self.assertIn("%s: 1,474,560 bytes" % device, done.stdout, "size, model and removable flag first")
        self.assertIn("read back %s: equals the embedded image" % os.path.realpath(device), done.stdout)
        self.assertIn("100 %", done.stdout, "the progress goes through to the end")
        self.assertIn("status: Bootable Floppy Disk has been successfully created.", done.stdout)
        self.assertEqual(bench.raw_image(), self.device_bytes(device))
        if before is not None:
            self.assertEqual(before, open(file_run, "rb").read(), "the file run's image is left alone")

    def test_large_and_empty_devices_are_refused_without_writing(self):
        loops = self.loops()
        large = loops.attach(64 << 20)
        self.assertRefused(main_job("--device", large, stdin="YES\n"), "67,108,864 bytes, not the 1,474,560")
        self.assertRefused(main_job("--device", large, "--yes"), "67,108,864 bytes, not the 1,474,560")
        self.assertEqual(b"\0" * FLOPPY, self.device_bytes(large))
        empty = loops.unbound()
        self.assertRefused(main_job("--device", empty, stdin="YES\n"), "no disk in the drive")

    def test_image_option_writes_a_plain_file_and_refuses_one_of_another_size(self):
        folder = tempfile.mkdtemp(prefix="quorvel-image-")
        self.addCleanup(shutil.rmtree, folder, True)
        target = os.path.join(folder, "floppy.img")
        done = main_job("--image", target)
        self.assertEqual(0, done.returncode, done.stdout[-3000:] + done.stderr[-3000:])
        self.assertIn("read back %s: equals the embedded image" % target, done.stdout)
        with open(target, "rb") as f:
            self.assertEqual(bench.raw_image(), f.read())
        small = os.path.join(folder, "small.img")
        with open(small, "wb") as f:
            f.write(b"\x55" * 1000)
        for args in (["--image", small], ["--image", small, "--any-size"]):
            done = main_job(*args)
            self.assertRefused(done, "holds 1,000 bytes, less than the 1,474,560 of the image")
            self.assertNotIn("--any-size", done.stderr, "no size makes a smaller file take the image")
        with open(small, "rb") as f:
            self.assertEqual(b"\x55" * 1000, f.read())

    def test_targets_in_use_or_too_small_are_refused_before_anything_is_built(self):
        loops = self.loops()

        def loop_backing(path):
            device = loops.attach_path(path)
            return "the backing file of loop device %s" % os.path.basename(device)

        def mounted_loop_backing(path):
            device = loops.attach_path(path)
            subprocess.run(["mkfs.ext2", "-q", "-F", device], check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            point = tempfile.mkdtemp(prefix="quorvel-mount-")
            self.addCleanup(shutil.rmtree, point, True)
            mounting = subprocess.run(["mount", device, point], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if mounting.returncode:
                self.skipTest("this kernel mounts no ext2 file system")
            self.addCleanup(subprocess.run, ["umount", point])
            with open(os.path.join(point, "keep.txt"), "w") as f:
                f.write("kept\n")
            return "the backing file of loop device %s" % os.path.basename(device)

        def open_for_writing(path):
            with open(path, "r+b") as held:
                holder = subprocess.Popen(["sleep", "60"], stdout=held)
            self.addCleanup(holder.wait)
            self.addCleanup(holder.kill)
            return "open for writing by process %d (sleep)" % holder.pid

        def hard_link_of_loop_backing(path):
            # The job is given the other name: it has two, which is refused before anything else.
            reason = loop_backing(path)
            os.link(path, path + ".link")
            self.addCleanup(os.remove, path + ".link")
            return reason

        def bind_mounted(path):
            view = tempfile.mkdtemp(prefix="quorvel-view-")
            self.addCleanup(shutil.rmtree, view, True)
            if subprocess.run(["mount", "--bind", loops.folder, view], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode:
                self.skipTest("no bind mount here")
            self.addCleanup(subprocess.run, ["umount", "-l", view])
            return view

        # (name, what is done to the file, the name the job is given, the reason)
        cases = [("under a loop device", loop_backing, None, None),
                 ("under a mounted loop device", mounted_loop_backing, None, None),
                 ("open for writing in another process", open_for_writing, None, None),
                 ("a hard link to a loop device's backing file", hard_link_of_loop_backing, ".link",
                  "has 2 names (hard links)"),
                 ("a bind-mounted path to a loop device's backing file", loop_backing, "bind", None)]
        for number, (name, use, other_name, expected) in enumerate(cases):
            with self.subTest(name):
                path = os.path.join(loops.folder, "target%d.img" % number)
                with open(path, "wb") as f:
                    f.write(b"\xF6" * FLOPPY)
                reason = use(path)
                given = path
                if other_name == ".link":
                    given = path + ".link"
                elif other_name == "bind":
                    given = os.path.join(bind_mounted(path), os.path.basename(path))
                before = open(path, "rb").read()
                done = main_job("--image", given, timeout=60)
                self.assertRefused(done, expected and "refused: %s %s" % (given, expected)
                                   or "refused: %s is in use (%s)" % (given, reason))
                self.assertNotIn("building", done.stdout)
                self.assertEqual(before, open(path, "rb").read(), "nothing written")

    def test_a_device_smaller_than_the_image_is_refused_with_any_size(self):
        small = self.loops().attach(1 << 20)
        for args in (["--any-size", "--yes"], ["--any-size"]):
            with self.subTest(" ".join(args)):
                done = main_job("--device", small, *args, stdin="YES\n", timeout=60)
                self.assertRefused(done, "holds 1,048,576 bytes, less than the 1,474,560 of the image")
        self.assertEqual(b"\xF6" * (1 << 20), self.device_bytes(small, 1 << 20))

    def test_an_image_in_a_build_folder_is_refused_by_any_name_and_the_folder_kept(self):
        folder = os.path.join(bench.WINE_DIR, "runs", "main-job-other")
        os.makedirs(folder, exist_ok=True)
        keep, sibling = os.path.join(folder, "keep.img"), os.path.join(folder, "sibling.txt")
        for path in (keep, sibling):
            with open(path, "wb") as f:
                f.write(b"\xF6" * FLOPPY)
        self.addCleanup(lambda: [os.remove(path) for path in (keep, sibling) if os.path.exists(path)])
        outside = tempfile.mkdtemp(prefix="quorvel-names-")
        self.addCleanup(shutil.rmtree, outside, True)
        link = os.path.join(outside, "link.img")
        try:
            os.link(keep, link)
        except OSError:  # another file system: a hard link beside the checkout
            link = os.path.join(bench.TOP, ".quorvel-test-link.img")
            os.link(keep, link)
            self.addCleanup(os.remove, link)
        view = os.path.join(outside, "view")
        os.makedirs(view)
        bound = subprocess.run(["mount", "--bind", bench.WINE_DIR, view], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL).returncode == 0
        if bound:
            self.addCleanup(subprocess.run, ["umount", "-l", view])
        build = os.path.realpath(bench.BUILD)
        cases = [("the file", keep, "lies in %s, a build folder" % build),
                 ("a new file", os.path.join(bench.WINE_DIR, "new.img"), "lies in %s, a build folder" % build),
                 ("a hard link elsewhere", link, "has 2 names (hard links)")]
        if bound:
            cases.append(("through a bind mount", os.path.join(view, "runs", "main-job-other", "keep.img"),
                          "lies in %s, a build folder" % build))
        for name, path, reason in cases:
            with self.subTest(name):
                done = main_job("--image", path, "--any-size", timeout=60)
                self.assertRefused(done, "refused: %s %s" % (path, reason))
                self.assertFalse(os.path.exists(os.path.join(bench.WINE_DIR, "new.img")), "nothing made")
                with open(keep, "rb") as f:
                    self.assertEqual(b"\xF6" * FLOPPY, f.read(), "nothing written")
        self.assertTrue(os.path.exists(keep) and os.path.exists(sibling), "the run folder was not cleared")

    def test_without_root_a_device_is_refused_before_the_prompt(self):
        device = self.loops().attach(FLOPPY)
        os.chmod(device, 0o666)  # so that only root, not the device's access, stands in the way
        run = reachable_copy_of_the_main_job(self)
        env = main_job_environment()
        env["PATH"] = "/usr/bin:/bin"  # Debian's Python, which any user can run
        env.pop("QUORVEL_BUILD", None)  # the copy's own build folder, which need not exist for a refusal
        done = subprocess.run(NOBODY + ["bash", run, "--device", device], input="YES\n", capture_output=True,
                              text=True, timeout=60, env=env, cwd=os.path.dirname(run))
        self.assertRefused(done, "needs root")
        self.assertIn("sudo bash scripts/run.sh --device %s" % device, done.stderr)
        self.assertNotIn("building", done.stdout)

    def test_closing_the_dialog_without_start_says_that_nothing_was_written(self):
        display = bench.Display()
        self.addCleanup(display.stop)
        env = dict(os.environ, DISPLAY=display.start())
        job = subprocess.Popen(["bash", RUN], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: job.poll() is None and (job.kill(), job.wait()))
        # Wine's taskkill without /f sends the program's windows WM_CLOSE, as
        # the dialog's close box does; it finds the process before its dialog
        # is there. None before the program runs, and after each one that
        # found it the job gets time to end: every taskkill is a Wine process
        # of the job's prefix, and the job readies the prefix and ends its
        # Wine by ending all of the prefix's processes until none is left.
        wine = bench.wine_environment(env["DISPLAY"])
        deadline = time.monotonic() + 120
        while job.poll() is None and time.monotonic() < deadline and not any(
                "quorvelfloppycreator.exe" in command_line(pid).lower() for pid in prefix_processes(bench.PREFIX)):
            time.sleep(0.2)
        while job.poll() is None and time.monotonic() < deadline:
            time.sleep(1)
            try:
                found = subprocess.run(["wine", "taskkill", "/im", "QuorvelFloppyCreator.exe"], env=wine,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                       timeout=30).returncode == 0
            except subprocess.TimeoutExpired:
                found = False
            if found:
                try:
                    job.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    pass
        out, errors = job.communicate(timeout=60)
        self.assertEqual(1, job.returncode, out[-2000:] + errors[-2000:])
        floppy = os.path.join(bench.WINE_DIR, "runs", "main-job", "floppy.img")
        self.assertIn("the dialog was closed without START: nothing was written to %s" % floppy, out, errors)
        self.assertNotIn("DIFFERS", out)
        self.assertNotIn("Traceback", errors)

    def test_plain_file_is_refused_as_a_device(self):
        with tempfile.NamedTemporaryFile() as f:
            self.assertRefused(main_job("--device", f.name, stdin="YES\n"), "use --image FILE")

    def test_mounted_device_is_refused(self):
        device = self.loops().attach(FLOPPY, b"\0")
        subprocess.run(["mkfs.vfat", device], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        point = tempfile.mkdtemp(prefix="quorvel-mount-")
        self.addCleanup(shutil.rmtree, point, True)
        if subprocess.run(["mount", device, point], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode:
            self.skipTest("this kernel mounts no FAT file system; tests/mainjob covers the check on a made-up "
                          "mount table")
        self.addCleanup(subprocess.run, ["umount", point])
        self.assertRefused(main_job("--device", device, stdin="YES\n"), "mounted at " + point)

    def test_without_standard_input_nothing_is_confirmed(self):
        device = self.loops().attach(FLOPPY)
        done = subprocess.run(["bash", RUN, "--device", device], stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=60)
        self.assertEqual(1, done.returncode)
        self.assertIn("not confirmed; nothing was done", done.stderr)
        self.assertNotIn("Traceback", done.stderr)
        closed = subprocess.run("bash %s --device %s <&-" % (RUN, device), shell=True, capture_output=True,
                                text=True, timeout=60)
        self.assertEqual(1, closed.returncode)
        self.assertIn("not confirmed; nothing was done", closed.stderr)
        self.assertNotIn("Traceback", closed.stderr)
        self.assertEqual(b"\xF6" * FLOPPY, self.device_bytes(device))

    def test_usage_errors_get_one_line_and_exit_2(self):
        folder = tempfile.mkdtemp(prefix="quorvel-usage-")
        self.addCleanup(shutil.rmtree, folder, True)
        # (name, arguments, message, whether the message is all there is: the
        # option errors come after argparse's usage line)
        cases = [
            ("--yes without --device", ["--yes"], "--yes goes with --device only", False),
            ("--yes with --image", ["--yes", "--image", os.path.join(folder, "a.img")],
             "--yes goes with --device only", False),
            ("--any-size alone", ["--any-size"], "--any-size goes with --device or --image", False),
            ("--image in a missing folder", ["--image", os.path.join(folder, "no", "such", "floppy.img")],
             "the folder %s does not exist" % os.path.join(folder, "no", "such"), True),
            ("--image naming a folder", ["--image", folder], "this is a folder", True),
        ]
        for name, args, message, alone in cases:
            with self.subTest(name):
                done = main_job(*args, timeout=60)
                self.assertEqual(2, done.returncode, done.stdout + done.stderr)
                lines = done.stderr.strip().splitlines()
                self.assertIn(message, lines[-1])
                if alone:
                    self.assertEqual(1, len(lines), done.stderr)
                self.assertNotIn("Traceback", done.stderr)
                self.assertNotIn("building", done.stdout, "nothing was built")
        self.assertEqual([], os.listdir(folder), "nothing was made")

    def test_a_file_named_in_bytes_that_are_not_utf8_is_written_and_named_as_its_bytes(self):
        folder = tempfile.mkdtemp(prefix="quorvel-bytes-")
        self.addCleanup(shutil.rmtree, folder, True)
        target = os.path.join(os.fsencode(folder), b"disk-\xe9.img")
        # A UTF-8 terminal's standard output, which Python writes strictly.
        done = subprocess.run(["bash", RUN, "--image", target], stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=600, env=dict(main_job_environment(), PYTHONIOENCODING="utf-8"))
        self.assertEqual(0, done.returncode, done.stdout[-3000:] + done.stderr[-3000:])
        self.assertIn(b"read back " + target + b": equals the embedded image", done.stdout)
        with open(target, "rb") as f:
            self.assertEqual(bench.raw_image(), f.read())

    def test_a_file_named_with_a_leading_dash_is_the_next_word(self):
        folder = tempfile.mkdtemp(prefix="quorvel-dash-")
        self.addCleanup(shutil.rmtree, folder, True)
        with open(os.path.join(folder, "-dash.img"), "wb") as f:
            f.write(b"\x55" * 1000)
        for args in (["--image", "-dash.img"], ["--image=-dash.img"]):
            with self.subTest(" ".join(args)):
                done = subprocess.run(["bash", RUN] + args, cwd=folder, stdin=subprocess.DEVNULL,
                                      capture_output=True, text=True, timeout=60, env=main_job_environment())
                self.assertRefused(done, "refused: %s holds 1,000 bytes" % os.path.join(folder, "-dash.img"))

    def test_version_names_the_creators_version(self):
        done = main_job("--version", timeout=20)
        self.assertEqual(0, done.returncode, done.stderr)
        self.assertRegex(done.stdout.strip(), r"^Quorvel Bootable Floppy Creator \d+\.\d+\.\d+$")

    def test_list_shows_the_floppy_sized_device(self):
        device = self.loops().attach(FLOPPY)
        done = main_job("--list", timeout=30)
        self.assertEqual(0, done.returncode, done.stderr)
        self.assertIn("%s: 1,474,560 bytes, model loop of " % device, done.stdout)

    def test_help_answers_at_once_in_a_clean_clone(self):
        clone = tempfile.mkdtemp(prefix="quorvel-clone-")
        self.addCleanup(shutil.rmtree, clone, True)
        subprocess.run(["git", "clone", "--quiet", bench.TOP, clone], check=True)
        done = subprocess.run(["bash", "scripts/run.sh", "--help"], cwd=clone, capture_output=True, text=True,
                              timeout=20)
        self.assertEqual(0, done.returncode, done.stderr)
        self.assertTrue(done.stdout.startswith("usage: bash scripts/run.sh"), done.stdout[:200])
        self.assertIn("--device DEV", done.stdout)
        self.assertNotIn("main-job.py", done.stdout)
        self.assertFalse(os.path.exists(os.path.join(clone, "build")), "nothing was built")

    def test_package_is_the_same_bytes_twice(self):
        digests = []
        for _ in range(2):
            done = subprocess.run(["bash", os.path.join(bench.TOP, "scripts", "package.sh")], capture_output=True,
                                  text=True, timeout=600)
            self.assertEqual(0, done.returncode, done.stderr[-2000:])
            package = [line for line in done.stdout.splitlines() if line.endswith(" bytes)")][0].split(" (")[0]
            self.assertTrue(os.path.basename(package).startswith("QuorvelFloppyCreator-1."), package)
            with open(package, "rb") as f:
                digests.append(hashlib.sha256(f.read()).hexdigest())
            os.remove(package)
        self.assertEqual(digests[0], digests[1])
