"""A creator around a vendor's own floppy image: scripts/build.sh --image and
scripts/package.sh --image on an image made here, what the package and the
.exe record of it, the main job on it, and the images that are refused
before anything is built."""
import gzip
import hashlib
import importlib.util
import os
import random
import re
import shutil
import subprocess
import tempfile
import unittest
import zipfile

import bench
from test_resources import RT_VERSION, exe_resources, image_version, product_header, version_strings

BUILD_SH = os.path.join(bench.TOP, "scripts", "build.sh")
PACKAGE_SH = os.path.join(bench.TOP, "scripts", "package.sh")
RUN_SH = os.path.join(bench.TOP, "scripts", "run.sh")
BOOT_SECTOR = os.path.join(bench.BUILD, "native", "image", "bootsector.bin")
FLOPPY = bench.FLOPPY_BYTES
NAME = "quorvel-vendor-test"
STAMP = 1766016000  # 2025-12-18 00:00:00 UTC
VENDOR_ROOT = os.path.join(bench.TOP, "build", "vendor-" + NAME)
VENDOR_EXE = os.path.join(VENDOR_ROOT, "windows", "src", "QuorvelFloppyCreator.exe")


def check_image_module():
    spec = importlib.util.spec_from_file_location("check_image", os.path.join(bench.TOP, "tools", "check-image.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def mtools(*args):
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1", TZ="UTC")
    subprocess.run(list(args), check=True, env=env, stdout=subprocess.DEVNULL)


def make_vendor_image(path, folder, label="FLASHDISK"):
    """A 1.44 MB FAT12 disk with our boot sector, another label and a few
    files of a firmware flasher's disk."""
    if os.path.exists(path):
        os.remove(path)
    mtools("mformat", "-C", "-i", path, "-f", "1440", "-v", label, "-N", "0BADF00D", "-B", BOOT_SECTOR, "::")
    rng = random.Random(17)
    files = {"AUTOEXEC.BAT": b"@ECHO OFF\r\nFLASH.EXE BIOS.ROM\r\n", "BIOS.ROM": rng.randbytes(256 * 1024),
             "README.TXT": b"Vendor firmware disk\r\n"}
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
        os.utime(os.path.join(folder, name), (STAMP, STAMP))  # the same image bytes on every run
        mtools("mcopy", "-i", path, os.path.join(folder, name), "::")


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def run(*args, env=None, timeout=600, cwd=None):
    return subprocess.run(["bash"] + list(args), stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=timeout, env=env, cwd=cwd)


def package_path(done):
    """The zip that package.sh names in its output."""
    return [line for line in done.stdout.splitlines() if line.endswith(" bytes)")][0].split(" (")[0]


class VendorCreatorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="quorvel-vendor-")
        cls.image = os.path.join(cls.folder, NAME + ".img")
        make_vendor_image(cls.image, cls.folder)
        shutil.rmtree(VENDOR_ROOT, ignore_errors=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)
        shutil.rmtree(VENDOR_ROOT, ignore_errors=True)

    def package(self):
        done = run(PACKAGE_SH, "--image", self.image)
        self.assertEqual(0, done.returncode, done.stdout[-3000:] + done.stderr[-3000:])
        return package_path(done)

    def embedded_image(self, exe):
        found = exe_resources(exe, self.folder)
        return gzip.decompress(found[("DIM", 103)][1]), version_strings(found[(RT_VERSION, 1)][1])

    def test_package_holds_a_creator_around_the_image_and_its_digest(self):
        package = self.package()
        version = ".".join(product_header()[1].split(".")[:3])
        self.assertEqual("QuorvelFloppyCreator-%s-%s.zip" % (version, NAME), os.path.basename(package))
        with open(self.image, "rb") as f:
            image = f.read()
        embedded, strings = self.embedded_image(VENDOR_EXE)
        self.assertEqual(image, embedded, "the .exe carries the vendor's image")
        self.assertEqual(image_version(self.image), strings.get("ProductVersion"))
        folder = os.path.basename(package)[:-len(".zip")]
        with zipfile.ZipFile(package) as archive:
            sums = archive.read(folder + "/SHA256SUMS").decode().splitlines()
            readme = archive.read(folder + "/README.TXT").decode()
            exe = archive.read(folder + "/QuorvelFloppyCreator.exe")
        with open(VENDOR_EXE, "rb") as f:
            self.assertEqual(f.read(), exe, "the package holds the vendor build's .exe")
        self.assertIn("%s *%s.img" % (digest(self.image), NAME), sums)
        self.assertIn("%s *QuorvelFloppyCreator.exe" % hashlib.sha256(exe).hexdigest(), sums)
        self.assertIn("%s.img, SHA-256 %s" % (NAME, digest(self.image)), readme)
        self.assertIn("certutil -hashfile QuorvelFloppyCreator.exe SHA256", readme)
        self.assertIn("The program is about {:,} KB".format(round(len(exe) / 1024)), readme,
                      "the read-me gives this .exe's size, not the stock one's")

    def test_second_build_from_scratch_gives_the_same_bytes(self):
        with open(self.package(), "rb") as f:
            first = f.read()
        shutil.rmtree(VENDOR_ROOT)
        with open(self.package(), "rb") as f:
            self.assertEqual(first, f.read())

    def test_changed_image_is_noticed_whatever_its_time_stamp(self):
        done = run(BUILD_SH, "--image", self.image)
        self.assertEqual(0, done.returncode, done.stderr[-3000:])
        changed = os.path.join(self.folder, "changed", NAME + ".img")
        os.makedirs(os.path.dirname(changed), exist_ok=True)
        make_vendor_image(changed, os.path.dirname(changed), label="CHANGED")
        os.utime(changed, (0, 0))  # older than the build's outputs
        shutil.copy(changed, self.image)
        os.utime(self.image, (0, 0))
        self.addCleanup(make_vendor_image, self.image, self.folder)

        done = run(BUILD_SH, "--image", self.image)

        self.assertEqual(0, done.returncode, done.stderr[-3000:])
        embedded, strings = self.embedded_image(VENDOR_EXE)
        with open(changed, "rb") as f:
            self.assertEqual(f.read(), embedded, "rebuilt around the changed image")
        self.assertEqual(image_version(changed), strings.get("ProductVersion"))

    def test_main_job_writes_the_vendor_image(self):
        done = run(BUILD_SH, "--image", self.image)
        self.assertEqual(0, done.returncode, done.stderr[-3000:])
        target = os.path.join(self.folder, "floppy.img")
        # As the README gives it: from the top folder, the build folder relative to it.
        env = dict(os.environ, QUORVEL_BUILD=os.path.relpath(VENDOR_ROOT, bench.TOP))
        env.pop("DISPLAY", None)

        done = run(RUN_SH, "--image", target, env=env, cwd=bench.TOP)

        self.assertEqual(0, done.returncode, done.stdout[-3000:] + done.stderr[-3000:])
        self.assertIn("the creator: %s\n" % VENDOR_EXE, done.stdout, "the vendor's creator is the one run")
        self.assertNotIn("the creator: %s\n" % bench.PROGRAM, done.stdout, "the stock creator is not built or run")
        self.assertIn("status: Bootable Floppy Disk has been successfully created.", done.stdout)
        with open(self.image, "rb") as f, open(target, "rb") as written:
            self.assertEqual(f.read(), written.read())


class RefusedImageTest(unittest.TestCase):
    """Broken images: refused with the reason and exit code 1 before anything
    is built."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="quorvel-refused-")
        cls.good = os.path.join(cls.folder, "good.img")
        make_vendor_image(cls.good, cls.folder)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def image(self, name, data):
        path = os.path.join(self.folder, name + ".img")
        with open(path, "wb") as f:
            f.write(data)
        return path

    def good_bytes(self):
        with open(self.good, "rb") as f:
            return bytearray(f.read())

    def floppy_720(self):
        """A 720 KB FAT12 floppy, padded to 1,474,560 bytes when asked."""
        path = os.path.join(self.folder, "made-720.img")
        if os.path.exists(path):
            os.remove(path)
        mtools("mformat", "-C", "-i", path, "-f", "720", "-B", BOOT_SECTOR, "::")
        with open(path, "rb") as f:
            return f.read()

    def cases(self):
        rng = random.Random(18)
        no_signature = self.good_bytes()
        no_signature[510:512] = b"\0\0"
        damaged_fat = self.good_bytes()
        damaged_fat[512 + 1:512 + 3] = b"\0\0"  # the first FAT's media entry, the second FAT unchanged
        small = self.floppy_720()
        return [
            ("size-1000000", rng.randbytes(1000000), "holds 1000000 bytes, not the 1,474,560 of a 1.44 MB floppy"),
            ("size-720k", small, "holds 737280 bytes, not the 1,474,560 of a 1.44 MB floppy (it is the size of a "
                                 "720 KB floppy)"),
            ("random", rng.randbytes(FLOPPY), "has no boot signature 55AA at offset 510"),
            ("no-signature", bytes(no_signature), "has no boot signature 55AA at offset 510 (it holds 0000)"),
            ("bpb-720k", small + bytes(FLOPPY - len(small)),
             "does not have the boot sector of a 1.44 MB FAT12 floppy: sectors 1440 (not 2880), sectors a track 9 "
             "(not 18), media F9h (not F0h)"),
            ("damaged-fat", bytes(damaged_fat), "is refused by fsck.fat -n:"),
        ]

    def test_broken_images_are_refused_before_anything_is_built(self):
        for name, data, reason in self.cases():
            with self.subTest(image=name):
                path = self.image(name, data)
                done = run(BUILD_SH, "--image", path, timeout=120)
                self.assertEqual(1, done.returncode, done.stdout + done.stderr)
                self.assertIn("refused: %s %s" % (path, reason), done.stderr)
                self.assertNotIn("Traceback", done.stderr)
                self.assertFalse(os.path.exists(os.path.join(bench.TOP, "build", "vendor-" + name)),
                                 "no build folder")
                self.assertNotIn("configuring", done.stdout)
                self.assertNotIn("[1/", done.stdout, "nothing compiled")

    def test_package_refuses_the_same_way(self):
        path = self.image("package-no-signature", bytes(self.good_bytes()[:510]) + b"\0\0" +
                          bytes(self.good_bytes()[512:]))
        done = run(PACKAGE_SH, "--image", path, timeout=120)
        self.assertEqual(1, done.returncode, done.stdout + done.stderr)
        self.assertIn("refused: %s has no boot signature 55AA at offset 510" % path, done.stderr)
        self.assertFalse(os.path.exists(os.path.join(bench.TOP, "build", "dist",
                                                     "QuorvelFloppyCreator-1.0.0-package-no-signature.zip")))

    def test_skip_options_warn_and_let_the_image_through(self):
        no_signature = self.good_bytes()
        no_signature[510:512] = b"\0\0"
        raw_loader = self.good_bytes()
        raw_loader[11:62] = bytes(51)  # no BPB at all
        rows = [("--skip-boot-check", bytes(no_signature), "is not checked for booting (--skip-boot-check)"),
                ("--skip-fat-check", bytes(raw_loader), "is not checked for a FAT12 file system (--skip-fat-check)")]
        for option, data, warning in rows:
            with self.subTest(option=option):
                path = self.image("skip" + option, data)
                done = subprocess.run(["python3", os.path.join(bench.TOP, "tools", "check-image.py"), option, path],
                                      capture_output=True, text=True, timeout=120)
                self.assertEqual(0, done.returncode, done.stdout + done.stderr)
                self.assertIn("WARNING: %s %s" % (path, warning), done.stderr)
                without = subprocess.run(["python3", os.path.join(bench.TOP, "tools", "check-image.py"), path],
                                         capture_output=True, text=True, timeout=120)
                self.assertEqual(1, without.returncode, "refused without the option")

    def test_skip_option_without_an_image_is_refused(self):
        done = run(BUILD_SH, "--skip-boot-check", timeout=30)
        self.assertEqual(2, done.returncode)
        self.assertIn("--skip-boot-check goes with --image FILE", done.stderr)

    def test_bios_words_decide_the_boot_check(self):
        check_image = check_image_module()
        no_signature = self.good_bytes()
        no_signature[510:512] = b"\0\0"
        rows = [(self.good, ""), (self.image("bios-no-signature", bytes(no_signature)),
                                  "Boot failed: not a bootable disk")]
        for path, verdict in rows:
            with self.subTest(image=os.path.basename(path)):
                self.assertEqual(verdict, check_image.bios_verdict(check_image.boot_log(path)))

    def test_bios_verdict_waits_for_a_whole_line(self):
        check_image = check_image_module()
        rows = [
            ("Booting from Floppy...\nBoot failed: not a bootable di", None),
            ("Booting from Floppy...\nBoot failed: not a bootable disk\n", "Boot failed: not a bootable disk"),
            ("Booting from Floppy...\nBooting from 0000:7c0", None),
            ("Booting from Floppy...\nBooting from 0000:7c00\n", ""),
            ("Booting from Flo", None),
        ]
        for log, verdict in rows:
            with self.subTest(log=log):
                self.assertEqual(verdict, check_image.bios_verdict(log), "the verdict of %r" % log)


if __name__ == "__main__":
    unittest.main()
