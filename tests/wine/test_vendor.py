"""A creator around a vendor's own floppy image: scripts/build.sh --image and
scripts/package.sh --image on an image made here, what the package and the
.exe record of it, the main job on it, the images that are refused before
anything is built, the packer beside gzip -9, the package's read-me and the
names of build folders and zips."""
import gzip
import hashlib
import importlib.util
import os
import random
import resource
import shutil
import stat
import subprocess
import tempfile
import unittest
import zipfile

import bench
import test_loader
import test_resources
from bench import SUCCESS
from test_resources import RT_VERSION, exe_resources, image_version, product_header, version_strings
from wine_test import WineTestCase
from winebench import boot

BUILD_SH = os.path.join(bench.TOP, "scripts", "build.sh")
PACKAGE_SH = os.path.join(bench.TOP, "scripts", "package.sh")
RUN_SH = os.path.join(bench.TOP, "scripts", "run.sh")
CHECK_IMAGE = os.path.join(bench.TOP, "tools", "vendor", "check-image.py")
EXTRACT_IMAGE = os.path.join(bench.TOP, "tools", "vendor", "extract-image.py")
PACKAGE_PY = os.path.join(bench.TOP, "tools", "vendor", "package.py")
PACK_IMAGE = os.path.join(bench.TOP, "build", "native", "image", "pack-image")
FLOPPY = bench.FLOPPY_BYTES
NAME = "-quorvel-vendor-test"  # a leading dash: no option to build.sh, package.py or the tools
STAMP = 1766016000  # 2025-12-18 00:00:00 UTC
VENDOR_ROOT = os.path.join(bench.TOP, "build", "vendor-" + NAME + ".img")
VENDOR_EXE = os.path.join(VENDOR_ROOT, "windows", "src", "QuorvelFloppyCreator.exe")
VENDOR_MESSAGE = b"FLASHDISK: starting the firmware flasher"
INSTALL_BOOT_CODE = ("install boot code of its own (make the image afresh with mformat -C -f 1440 -B BOOTSECTOR.BIN "
                     "-i NEW.img :: and copy the files onto it, or run SYS A: of the vendor's DOS with the image as "
                     "drive A:), or for a disk not meant to boot, give --skip-boot-check")
NOT_BOOTABLE = ("This is not a bootable disk. Please insert a bootable floppy and press any key to try again "
                "...")


def tool_module(name):
    spec = importlib.util.spec_from_file_location(name.replace("-", "_"), os.path.join(bench.TOP, "tools", "vendor", name))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def mtools(*args):
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1", TZ="UTC")
    subprocess.run(list(args), check=True, env=env, stdout=subprocess.DEVNULL)


HALTS = bytes([0xFA, 0xF4, 0xEB, 0xFD])  # cli; hlt; jmp back to hlt
RESETS = bytes([0xB0, 0xFE, 0xE6, 0x64]) + HALTS  # the keyboard controller's reset line


def printing(message):
    """Boot code at 7C3Eh (just past the BPB) that prints message through
    the BIOS and halts."""
    start = 0x7C3E + 26  # the message, past the 26 bytes of code
    return (bytes([0x31, 0xC0, 0x8E, 0xD8, 0xBE]) + start.to_bytes(2, "little") + bytes([0xFC])  # ds:si = message
            + bytes([0xAC, 0x84, 0xC0, 0x74, 0x09, 0xB4, 0x0E, 0xBB, 0x07, 0x00, 0xCD, 0x10, 0xEB, 0xF2])  # teletype
            + HALTS + message + b"\0")


def with_boot_code(path, code):
    """The disk at path with code run from the boot sector (a short jump
    over the BPB to 7C3Eh)."""
    with open(path, "r+b") as f:
        f.write(b"\xEB\x3C\x90")
        f.seek(0x3E)
        f.write(code)


def formatted(path, *options):
    """A blank 1.44 MB disk from mformat, with its own boot code."""
    if os.path.exists(path):
        os.remove(path)
    mtools("mformat", "-C", "-i", path, "-f", "1440", *options, "::")
    return path


def mkfs_fat(path):
    """A blank 1.44 MB disk from mkfs.fat, with its "not a bootable disk" boot code."""
    if os.path.exists(path):
        os.remove(path)
    mkfs = shutil.which("mkfs.fat", path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
    subprocess.run([mkfs, "-C", "-F", "12", "-i", "0BADF00D", path, "1440"], check=True, stdout=subprocess.DEVNULL)
    return path


def make_vendor_image(path, folder, label="FLASHDISK"):
    """A 1.44 MB FAT12 disk with a boot sector that prints its own message,
    another label and a few files of a firmware flasher's disk."""
    formatted(path, "-v", label, "-N", "0BADF00D")
    with_boot_code(path, printing(VENDOR_MESSAGE))
    rng = random.Random(17)
    files = {"AUTOEXEC.BAT": b"@ECHO OFF\r\nFLASH.EXE BIOS.ROM\r\n", "BIOS.ROM": rng.randbytes(256 * 1024),
             "README.TXT": b"Vendor firmware disk\r\n"}
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
        os.utime(os.path.join(folder, name), (STAMP, STAMP))  # the same image bytes on every run
        mtools("mcopy", "-i", path, os.path.join(folder, name), "::")


def screen(*texts):
    """The 25 rows of 80 columns of a text screen that shows texts."""
    return [text.ljust(80) for text in texts] + [" " * 80] * (25 - len(texts))


def zipped(data):
    with tempfile.SpooledTemporaryFile() as f:
        with zipfile.ZipFile(f, "w") as archive:
            archive.writestr("disk.img", data)
        f.seek(0)
        return f.read()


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
        self.assertEqual("QuorvelFloppyCreator-%s-%s.img.zip" % (version, NAME), os.path.basename(package))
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
        self.assertIn("%s *QuorvelFloppyCreator.exe" % hashlib.sha256(exe).hexdigest(), sums)
        self.assertEqual(2, len(sums), "SHA256SUMS lists the .exe and the read-me, the files in the folder: %r"
                         % sums)
        self.assertIn("%s.img, SHA-256 %s" % (NAME, digest(self.image)), readme)
        self.assertIn("certutil -hashfile QuorvelFloppyCreator.exe SHA256", readme)
        self.assertIn("The program is about {:,} KB: it fits on a floppy".format(round(len(exe) / 1024)), readme,
                      "the read-me gives this .exe's size, not the stock one's")
        self.assertNotIn("boot was not checked", readme.replace("\r\n", " "))
        with zipfile.ZipFile(package) as archive:
            assertAsciiCrlf(self, archive.read(folder + "/README.TXT"))

    def test_signed_package_in_one_command(self):
        signer = TestSigner(self.folder)
        done = run(PACKAGE_SH, "--image", self.image, *signer.options())
        self.assertEqual(0, done.returncode, done.stdout[-3000:] + done.stderr[-3000:])
        package = package_path(done)
        folder = os.path.basename(package)[:-len(".zip")]
        with zipfile.ZipFile(package) as archive:
            exe = archive.read(folder + "/QuorvelFloppyCreator.exe")
            readme = archive.read(folder + "/README.TXT")
        signed = os.path.join(self.folder, "signed.exe")
        with open(signed, "wb") as f:
            f.write(exe)
        self.assertEqual(0, signer.verify(signed).returncode, "osslsigncode verify passes on the package's .exe")
        self.assertIn(signer.subject, readme.decode("ascii"))
        assertAsciiCrlf(self, readme)
        with open(VENDOR_EXE, "rb") as f:
            self.assertNotEqual(f.read(), exe, "the build's own .exe stays unsigned")

    def test_unchecked_boot_is_said_in_the_readme(self):
        done = run(PACKAGE_SH, "--image", self.image, "--skip-boot-check")
        self.assertEqual(0, done.returncode, done.stdout[-3000:] + done.stderr[-3000:])
        package = package_path(done)
        with zipfile.ZipFile(package) as archive:
            readme = archive.read(os.path.basename(package)[:-len(".zip")] + "/README.TXT").decode()
        readme = " ".join(readme.split())
        self.assertIn("Whether a PC starts from this disk was not checked when the program was built", readme)
        self.assertNotIn("makes a bootable", readme)

    def test_sha256sum_check_passes_in_the_unpacked_folder(self):
        package = self.package()
        unpacked = os.path.join(self.folder, "unpacked")
        with zipfile.ZipFile(package) as archive:
            archive.extractall(unpacked)
        folder = os.path.join(unpacked, os.path.basename(package)[:-len(".zip")])
        done = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=folder, capture_output=True, text=True)
        self.assertEqual(0, done.returncode, done.stdout + done.stderr)
        self.assertEqual(["QuorvelFloppyCreator.exe: OK", "README.TXT: OK"], done.stdout.splitlines())

    def test_extraction_gives_back_the_image(self):
        done = run(BUILD_SH, "--image", self.image)
        self.assertEqual(0, done.returncode, done.stderr[-3000:])
        out = os.path.join(self.folder, "extracted.img")

        done = subprocess.run(["python3", EXTRACT_IMAGE, VENDOR_EXE, out], capture_output=True, text=True)

        self.assertEqual(0, done.returncode, done.stderr)
        with open(self.image, "rb") as f, open(out, "rb") as extracted:
            self.assertEqual(f.read(), extracted.read(), "the image the .exe carries, byte for byte")
        self.assertEqual("%s: %d bytes, SHA-256 %s\n" % (out, FLOPPY, digest(self.image)), done.stdout)

    def test_build_uses_the_bytes_that_were_checked(self):
        with open(self.image, "rb") as f:
            checked = f.read()
        self.addCleanup(make_vendor_image, self.image, self.folder)
        build = subprocess.Popen(["bash", BUILD_SH, "--image", self.image], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        first = build.stdout.readline()
        self.assertTrue(first.startswith("checking %s:" % self.image), first)
        # While the boot is watched: a zeroed disk with only 55AA, which the check refuses on its own.
        with open(self.image, "wb") as f:
            f.write(bytes(510) + b"\x55\xAA" + bytes(FLOPPY - 512))
        out, errors = build.communicate(timeout=600)

        self.assertEqual(0, build.returncode, errors[-3000:])
        embedded, strings = self.embedded_image(VENDOR_EXE)
        self.assertEqual(checked, embedded, "built around the bytes that were checked")
        with open(os.path.join(VENDOR_ROOT, "image", NAME + ".img"), "rb") as f:
            self.assertEqual(checked, f.read(), "the build's copy holds the checked bytes")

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


class GoodImageCase(unittest.TestCase):
    """A folder of the class's own with a vendor-like image that passes."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="quorvel-images-")
        cls.good = os.path.join(cls.folder, "good.img")
        make_vendor_image(cls.good, cls.folder)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)


class RefusedImageTest(GoodImageCase):
    """Broken images: refused with the reason and exit code 1 before anything
    is built."""

    def image(self, name, data):
        path = self.path(name)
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
        mtools("mformat", "-C", "-i", path, "-f", "720", "::")
        with open(path, "rb") as f:
            return f.read()

    def made(self, name, code=None, maker=formatted):
        """A blank disk from maker, with code as its boot code if given."""
        path = maker(os.path.join(self.folder, "made-" + name + ".img"))
        if code:
            with_boot_code(path, code)
        with open(path, "rb") as f:
            return f.read()

    def cases(self):
        """name, bytes, the reason, what the refusal says to do."""
        rng = random.Random(18)
        no_signature = self.good_bytes()
        no_signature[510:512] = b"\0\0"
        damaged_fat = self.good_bytes()
        damaged_fat[512 + 1:512 + 3] = b"\0\0"  # the first FAT's media entry, the second FAT unchanged
        small = self.floppy_720()
        sizes = "the creator takes 1.44 MB floppy images only: make a 1.44 MB image"
        return [
            ("size-1000000", rng.randbytes(1000000), "holds 1000000 bytes, not the 1,474,560 of a 1.44 MB floppy",
             sizes),
            ("size-720k", small, "holds 737280 bytes, not the 1,474,560 of a 1.44 MB floppy (it is the size of a "
                                 "720 KB floppy)", sizes),
            ("size-2880k", bytes(2949120), "holds 2949120 bytes, not the 1,474,560 of a 1.44 MB floppy (it is the "
                                           "size of a 2.88 MB floppy)", sizes),
            ("gzipped", gzip.compress(bytes(self.good_bytes()), mtime=0), "is a gzip file, not a floppy image",
             "unpack it first (gzip -dc %s > NEW.img) and give the image inside" % self.path("gzipped")),
            ("zipped", zipped(bytes(self.good_bytes())), "is a zip file, not a floppy image",
             "unpack it first (unzip %s) and give the image inside" % self.path("zipped")),
            ("random", rng.randbytes(FLOPPY), "has no boot signature 55AA at offset 510", INSTALL_BOOT_CODE),
            ("no-signature", bytes(no_signature), "has no boot signature 55AA at offset 510 (it holds 0000)",
             INSTALL_BOOT_CODE),
            ("bpb-720k", small + bytes(FLOPPY - len(small)),
             "does not have the boot sector of a 1.44 MB FAT12 floppy: sectors 1440 (not 2880), sectors a track 9 "
             "(not 18), media F9h (not F0h)", "format the image as a 1.44 MB floppy (mformat -C -f 1440"),
            ("damaged-fat", bytes(damaged_fat), "is refused by fsck.fat -n", "repair a copy (fsck.fat -a COPY)"),
        ] + self.boot_cases()

    def boot_cases(self):
        """Disks that the BIOS jumps into and that do not boot, as a vendor
        gets them when the system files never went onto the disk."""
        again = 'does not boot: it starts the boot again (a second "Booting from Floppy..." from the BIOS)'
        no_boot_code = "the disk has no boot code of its own that starts a system: " + INSTALL_BOOT_CODE
        no_system = "the system files are not on the disk, or its boot code does not find them"
        return [
            ("no-system-files", self.made("dos", printing(b"\r\nNon-System disk or disk error\r\n"
                                                          b"Replace and press any key when ready\r\n")),
             'does not boot: it says "Non-System disk or disk error Replace and press any key when ready"',
             no_system),
            ("mkfs-fat-stub", self.made("mkfs", maker=mkfs_fat), 'does not boot: it says "%s"' % NOT_BOOTABLE,
             no_system),
            ("mformat-reboots", self.made("plain"), again, no_boot_code),  # mformat's own boot code calls int 19h
            ("resets", self.made("resets", RESETS), again, no_boot_code),
            ("shows-nothing", self.made("halts", HALTS),
             "does not boot: it shows nothing on the screen within 8 s of the jump to its boot sector",
             "a disk that draws in graphics, or that is not meant to boot, passes with --skip-boot-check"),
        ]

    def path(self, name):
        return os.path.join(self.folder, name + ".img")

    def test_broken_images_are_refused_before_anything_is_built(self):
        for name, data, reason, fix in self.cases():
            with self.subTest(image=name):
                path = self.image(name, data)
                done = run(BUILD_SH, "--image", path, timeout=120)
                self.assertEqual(1, done.returncode, done.stdout + done.stderr)
                self.assertIn("refused: %s %s" % (path, reason), done.stderr)
                refusal = [line for line in done.stderr.splitlines() if line.startswith("refused: ")]
                self.assertEqual(1, len(refusal), done.stderr)
                self.assertIn(fix, refusal[0], "the refusal says what to do")
                self.assertNotIn("Traceback", done.stderr)
                self.assertFalse(os.path.exists(os.path.join(bench.TOP, "build", "vendor-" + name + ".img")),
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
                                                     "QuorvelFloppyCreator-1.0.0-package-no-signature.img.zip")))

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
                done = subprocess.run(["python3", CHECK_IMAGE, option, path],
                                      capture_output=True, text=True, timeout=120)
                self.assertEqual(0, done.returncode, done.stdout + done.stderr)
                self.assertIn("WARNING: %s %s" % (path, warning), done.stderr)
                without = subprocess.run(["python3", CHECK_IMAGE, path],
                                         capture_output=True, text=True, timeout=120)
                self.assertEqual(1, without.returncode, "refused without the option")

    def test_skip_option_without_an_image_is_refused(self):
        done = run(BUILD_SH, "--skip-boot-check", timeout=30)
        self.assertEqual(2, done.returncode)
        self.assertIn("--skip-boot-check goes with --image FILE", done.stderr)

    def test_bios_words_decide_the_boot_check(self):
        no_signature = self.good_bytes()
        no_signature[510:512] = b"\0\0"
        rows = [(self.good, ""), (self.image("bios-no-signature", bytes(no_signature)),
                                  "Boot failed: not a bootable disk")]
        for path, verdict in rows:
            with self.subTest(image=os.path.basename(path)):
                log, _, _ = boot.watch_boot("qemu-system-i386", path, tempfile.mkdtemp(dir=self.folder), 1)
                self.assertEqual(verdict, boot.bios_verdict(log))

    def test_disks_that_boot_pass(self):
        rows = [("the stock image", bench.RAW_IMAGE), ("the vendor-like image with its own message", self.good)]
        for name, path in rows:
            with self.subTest(image=name):
                done = subprocess.run(["python3", CHECK_IMAGE, path], capture_output=True, text=True, timeout=120)
                self.assertEqual(0, done.returncode, done.stdout + done.stderr)
                self.assertIn("%s: the checks passed" % path, done.stdout)

    def test_screen_words_decide_the_boot(self):
        bios = "SeaBIOS (version 1.16.2)\nBooting from Floppy...\nBooting from 0000:7c00\n"
        again = bios + "Booting from Floppy...\n"
        text = screen("Loading FLASH.EXE")
        wrapped = screen("Firmware disk 2.1 ".ljust(72, ".") + "Non-Syst", "em disk or disk error")
        nothing = ("nothing", "it shows nothing on the screen within 8 s of the jump to its boot sector")
        reboot = ("reboot", 'it starts the boot again (a second "Booting from Floppy..." from the BIOS)')
        # name, the polls (log, screen, seconds since the jump), the verdict after the last
        rows = [
            ("no text yet", [(bios, screen(), 1)], None),
            ("no text in the watch", [(bios, screen(), 8)], nothing),
            ("its own text, still, within the watch", [(bios, text, 2), (bios, text, 6)], None),
            ("its own text at the end of the watch", [(bios, text, 2), (bios, text, 8)], ""),
            ("text that went from the screen", [(bios, text, 2), (bios, screen(), 8)], ""),
            ("a message over two rows", [(bios, screen("Invalid system", "disk"), 1)] * 2,
             ("message", 'it says "Invalid system disk"')),
            ("a message wrapped inside a word", [(bios, wrapped, 1)] * 2,
             ("message", 'it says "Firmware disk 2.1 %sNon-System disk or disk error"' % ("." * 54))),
            ("a message still being printed", [(bios, screen("Disk boot failure"), 1)], None),
            ("a message at the end of the watch", [(bios, screen("Disk boot failure"), 8)],
             ("message", 'it says "Disk boot failure"')),
            ("a message that went from the screen", [(bios, screen("Disk boot failure"), 1), (bios, text, 1.1)],
             ("message", 'it says "Disk boot failure"')),
            ("the boot again", [(again, screen(), 1)], reboot),
            ("the boot again late in the watch", [(bios, text, 2), (again, screen(), 7.5)], reboot),
        ]
        for name, polls, verdict in rows:
            with self.subTest(case=name):
                watch = boot.BootWatch(8)
                for log, rows_seen, watched in polls:
                    seen = watch.see(log, boot.disk_rows(rows_seen, log), watched)
                self.assertEqual(verdict, seen)

    def test_message_table_holds_the_systems_failure_texts(self):
        texts = ["Non-System disk or disk error", "Disk boot failure", "Invalid system disk",
                 "Error loading operating system", "Missing operating system", "Invalid partition table",
                 "NTLDR is missing", "BOOTMGR is missing", "Remove disks or other media.", "No bootable device",
                 "Bad or missing Command Interpreter", "Operating system not found"]
        for text in texts:
            with self.subTest(text=text):
                self.assertEqual(" ".join(text.split()), boot.no_system_message(screen(text)))
        self.assertIsNone(boot.no_system_message(screen("FLASHDISK 2.1: loading the flasher")))

    def test_screen_rows_leave_out_the_bios_lines(self):
        shown = bytearray(b" \x07" * 80 * 25)
        for row, line in enumerate([b"SeaBIOS (version 1.16.2)", b"Booting from Floppy...", b"Starting DOS\0"]):
            shown[row * 160:row * 160 + 2 * len(line):2] = line
        log = "SeaBIOS (version 1.16.2)\nBooting from Floppy...\nBooting from 0000:7c00\n"
        rows = boot.disk_rows(boot.screen_rows(bytes(shown)), log)
        self.assertEqual(25, len(rows))
        self.assertEqual({80}, {len(row) for row in rows}, "whole rows of 80 columns")
        self.assertEqual(["Starting DOS"], boot.text_rows(rows))

    def test_bios_verdict_waits_for_a_whole_line(self):
        rows = [
            ("Booting from Floppy...\nBoot failed: not a bootable di", None),
            ("Booting from Floppy...\nBoot failed: not a bootable disk\n", "Boot failed: not a bootable disk"),
            ("Booting from Floppy...\nBooting from 0000:7c0", None),
            ("Booting from Floppy...\nBooting from 0000:7c00\n", ""),
            ("Booting from Flo", None),
        ]
        for log, verdict in rows:
            with self.subTest(log=log):
                self.assertEqual(verdict, boot.bios_verdict(log), "the verdict of %r" % log)


# Boot code at 7C3Eh, just past the BPB, assembled by nasm: the steps
# between the set-up and a halt, then the routines and the texts.
BOOT_CODE = """bits 16
org 0x7C3E
        xor ax, ax
        mov ds, ax
        mov ss, ax
        mov sp, 0x7C00
        sti
        cld
%s
halt:   hlt
        jmp halt

print:  lodsb                   ; the text at si, through the BIOS
        test al, al
        jz .done
        mov ah, 0x0E
        mov bx, 7
        int 0x10
        jmp print
.done:  ret

pause:  mov bx, [0x46C]         ; cx ticks of the BIOS clock, 18.2 a second
.again: hlt
        mov ax, [0x46C]
        sub ax, bx
        cmp ax, cx
        jb .again
        ret
%s
"""
TICKS_A_SECOND = 18.2065


def assembled(folder, steps):
    """The boot code of steps: ("say", text), ("pause", seconds) or
    ("reboot",), the last by interrupt 19h."""
    code, texts = [], []
    for number, step in enumerate(steps):
        if step[0] == "say":
            code += ["        mov si, text%d" % number, "        call print"]
            texts.append("text%d db %s, 13, 10, 0" % (number, ", ".join(str(b) for b in step[1].encode())))
        elif step[0] == "pause":
            code += ["        mov cx, %d" % round(step[1] * TICKS_A_SECOND), "        call pause"]
        else:
            code.append("        int 0x19")
    source, binary = os.path.join(folder, "boot.asm"), os.path.join(folder, "boot.bin")
    with open(source, "w") as f:
        f.write(BOOT_CODE % ("\n".join(code), "\n".join(texts)))
    subprocess.run(["nasm", "-f", "bin", "-o", binary, source], check=True)
    with open(binary, "rb") as f:
        return f.read()


class GuestClockTest(unittest.TestCase):
    """The watch's length by the guest's own clock: a loaded host must not
    end it before the disk's own time is up."""

    def test_watched_seconds_follow_the_guest_clock(self):
        second = boot.TICKS_A_SECOND
        rows = [
            # name, (ticks after the jump, host seconds after the jump) a poll, the last poll's watched seconds
            ("guest and host at one pace", [(2 * second, 2), (8 * second, 8)], 8),
            ("a guest at half the host's pace", [(2 * second, 4), (4 * second, 8)], 4),
            ("a clock that stands still: the host's time", [(second, 1), (second, 2.5), (second, 8)], 8),
            ("a clock that stood briefly", [(second, 1), (second, 1.5), (2 * second, 2)], 2),
            ("a guest too slow to wait for", [(second, 8), (2 * second, 32)], 8),
            ("the clock past midnight", [(3 * second, 3)], 3),
            ("the clock set back by a reset", [(second, 1), (-5000, 1.5)], 1.5),
            ("the clock set forward by a reset", [(second, 1), (20000, 1.5)], 1.5),
        ]
        for name, polls, watched in rows:
            with self.subTest(case=name):
                start = boot.TICKS_A_DAY - 100 if "midnight" in name else 1000
                clock = boot.GuestClock(start, 0.0, 8)
                for ticks, now in polls:
                    seen = clock.watched((start + int(ticks)) % boot.TICKS_A_DAY, now)
                self.assertAlmostEqual(watched, seen, delta=0.1, msg="seconds of the watch after the last poll")


class BootSectorTableTest(unittest.TestCase):
    """The boot watch on boot sectors built here: each judged over the whole
    watch, however still the screen between its texts."""

    BANNER = "FLASHDISK 2.1: loading the flasher"
    WRAPPED_AFTER = "FLASHDISK 2.1 (c) 2026 Example Vendor Inc., firmware update disk, build 0042: "
    # boot sector name, steps, exit code, a line expected in the output
    CASES = [
        ("late-message", [("say", "Loading.."), ("pause", 1.65), ("say", "Non-System disk or disk error")], 1,
         'does not boot: it says "Loading.. Non-System disk or disk error"'),
        ("wrapped-message", [("say", WRAPPED_AFTER + "Non-System disk or disk error")], 1,
         'does not boot: it says "%sNon-System disk or disk error"' % WRAPPED_AFTER),
        ("error-loading", [("say", "Error loading operating system")], 1,
         'does not boot: it says "Error loading operating system"'),
        ("late-reboot", [("say", "Press any key to restart"), ("pause", 7), ("reboot",)], 1,
         'does not boot: it starts the boot again (a second "Booting from Floppy..." from the BIOS); the disk '
         'has no boot code of its own'),
        ("banner-then-halt", [("say", BANNER)], 0, "  | " + BANNER),
        ("banner-pause-banner", [("say", BANNER), ("pause", 3), ("say", "FLASHDISK 2.1: flasher started")], 0,
         "  | %s\n  | FLASHDISK 2.1: flasher started\n" % BANNER),
    ]

    def test_boot_sectors_are_judged_over_the_whole_watch(self):
        folder = tempfile.mkdtemp(prefix="quorvel-boot-table-")
        self.addCleanup(shutil.rmtree, folder, True)
        for name, steps, code, expected in self.CASES:
            with self.subTest(boot_sector=name):
                path = formatted(os.path.join(folder, name + ".img"))
                with_boot_code(path, assembled(folder, steps))
                done = subprocess.run(["python3", CHECK_IMAGE, path], capture_output=True, text=True, timeout=120)
                self.assertEqual(code, done.returncode, done.stdout + done.stderr)
                self.assertIn(expected, done.stdout + done.stderr)
                self.assertNotIn("Traceback", done.stderr)
                if code:
                    self.assertIn("refused: %s does not boot" % path, done.stderr.splitlines()[-1],
                                  "the refusal is the last line")


class ImageNameTest(unittest.TestCase):
    """The name of a vendor's build folder and zip, and image paths that
    look like something else."""

    def test_names_are_formed_from_the_whole_file_name(self):
        vendor_name = tool_module("vendor-name.py").vendor_name
        rows = [("dosflash.img", "dosflash.img"), ("DOSFLASH.IMG", "DOSFLASH.IMG"), ("my disk.img", "my_20disk.img"),
                ("my_disk.img", "my_5Fdisk.img"), ("disk,v2.img", "disk_2Cv2.img"), ("-flash.img", "-flash.img"),
                ("диск.img", "_D0_B4_D0_B8_D1_81_D0_BA.img"), ("flash", "flash")]
        for file_name, name in rows:
            with self.subTest(file=file_name):
                self.assertEqual(name, vendor_name(file_name))

    def test_different_names_never_share_a_folder(self):
        vendor_name = tool_module("vendor-name.py").vendor_name
        pairs = [("диск.img", "флеш.img"), ("my disk.img", "my_disk.img"), ("flash.img", "flash.ima"),
                 ("flash.img", "flash"), ("my_20disk.img", "my disk.img"), ("a b.img", "a,b.img"),
                 ("Flash.img", "flash.img")]
        for first, second in pairs:
            with self.subTest(names=(first, second)):
                self.assertNotEqual(vendor_name(first), vendor_name(second))

    def test_name_too_long_for_a_folder_is_refused(self):
        image = "д" * 40 + ".img"  # 40 letters, 240 characters written out
        done = run(BUILD_SH, "--image", image, timeout=30)
        self.assertEqual(1, done.returncode, done.stderr)
        self.assertIn("the name %s is too long for a build folder: written out it is 244 characters" % image,
                      done.stderr)
        self.assertNotIn("Traceback", done.stderr)

    def test_odd_paths_reach_the_check_as_files(self):
        folder = tempfile.mkdtemp(prefix="quorvel-names-")
        self.addCleanup(shutil.rmtree, folder, True)
        stub = mkfs_fat(os.path.join(folder, "stub.img"))
        for name in ["-flash.img", "disk,v2.img", "my disk.img", "диск.img", "--help"]:
            with self.subTest(name=name):
                os.replace(stub, os.path.join(folder, name))
                # Relative, as typed: a leading dash is no option.
                done = run(BUILD_SH, "--image", name, cwd=folder, timeout=120)
                os.replace(os.path.join(folder, name), stub)
                self.assertEqual(1, done.returncode, done.stdout + done.stderr)
                self.assertIn('refused: %s does not boot: it says "%s"' % (name, NOT_BOOTABLE), done.stderr)
                self.assertNotIn("Traceback", done.stderr)

    def test_checked_bytes_are_copied_under_an_odd_name(self):
        folder = tempfile.mkdtemp(prefix="quorvel-names-")
        self.addCleanup(shutil.rmtree, folder, True)
        image = os.path.join(folder, "-vendor, диск.img")
        make_vendor_image(image, folder)
        copy = os.path.join(folder, "build", "-copy, диск.img")
        done = subprocess.run(["python3", CHECK_IMAGE, "--copy-to", copy, "--", image], capture_output=True,
                              text=True, timeout=120)
        self.assertEqual(0, done.returncode, done.stdout + done.stderr)
        with open(image, "rb") as f, open(copy, "rb") as copied:
            self.assertEqual(f.read(), copied.read())


def assertAsciiCrlf(test, readme):
    """README.TXT as Notepad on Windows 98 shows it: ASCII, every line ended
    by CR LF."""
    test.assertEqual([], [b for b in readme if b >= 0x80], "plain ASCII")
    test.assertEqual(readme.count(b"\n"), readme.count(b"\r\n"), "every LF after a CR")
    test.assertEqual(readme.count(b"\r"), readme.count(b"\r\n"), "every CR before an LF")
    test.assertTrue(readme.endswith(b"\r\n"))


PASSPHRASE = "correct horse battery staple 29"


class TestSigner:
    """A code-signing certificate and its key with a passphrase, made by
    openssl here, and a second key that is not the certificate's."""

    subject = "C=US, O=Example Vendor Inc., CN=Example Vendor Code Signing"

    def __init__(self, folder):
        self.folder = tempfile.mkdtemp(prefix="signer-", dir=folder)
        self.cert, self.key, self.other_key = (os.path.join(self.folder, name)
                                               for name in ("cert.pem", "key.pem", "other-key.pem"))
        self.pass_file, self.wrong_pass_file = os.path.join(self.folder, "pass"), os.path.join(self.folder, "wrong")
        with open(self.pass_file, "w") as f:
            f.write(PASSPHRASE + "\n")
        with open(self.wrong_pass_file, "w") as f:
            f.write("not the passphrase\n")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-sha256", "-days", "30",
                        "-subj", "/C=US/O=Example Vendor Inc./CN=Example Vendor Code Signing",
                        "-addext", "extendedKeyUsage=codeSigning", "-keyout", self.key, "-out", self.cert,
                        "-passout", "file:" + self.pass_file], check=True, capture_output=True)
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                        "-out", self.other_key], check=True, capture_output=True)
        der = subprocess.run(["openssl", "x509", "-in", self.cert, "-outform", "DER"], check=True,
                             capture_output=True).stdout
        self.thumbprint = hashlib.sha1(der).hexdigest().upper()

    def options(self, key=None, pass_file=None):
        return ["--sign-cert", self.cert, "--sign-key", key or self.key, "--sign-pass-file",
                pass_file or self.pass_file]

    def verify(self, exe):
        return subprocess.run(["osslsigncode", "verify", "-in", exe, "-CAfile", self.cert], capture_output=True,
                              text=True, stdin=subprocess.DEVNULL)


def package_stock(out, *options):
    """tools/vendor/package.py on the stock build's .exe and image."""
    return subprocess.run(["python3", PACKAGE_PY, bench.PROGRAM, os.path.join(bench.TOP, "res", "Product.h"),
                           os.path.join(bench.TOP, "docs", "README-Windows.txt"), bench.RAW_IMAGE, out, *options],
                          capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)


def package_member(package, base):
    with zipfile.ZipFile(package) as archive:
        return archive.read("%s/%s" % (os.path.basename(package)[:-len(".zip")], base))


class Signed:
    """The stock creator packed and signed once for the tests of this module."""
    folder = None

    @classmethod
    def get(cls):
        if cls.folder is None:
            cls.folder = tempfile.mkdtemp(prefix="quorvel-signed-")
            cls.signer = TestSigner(cls.folder)
            cls.out = os.path.join(cls.folder, "dist")
            cls.done = package_stock(cls.out, *cls.signer.options())
            if cls.done.returncode != 0:
                raise AssertionError("package.py did not sign: " + cls.done.stderr)
            cls.package = package_path(cls.done)
            cls.exe = os.path.join(cls.folder, "QuorvelFloppyCreator.exe")
            with open(cls.exe, "wb") as f:
                f.write(package_member(cls.package, "QuorvelFloppyCreator.exe"))
        return cls


def tearDownModule():
    if Signed.folder:
        shutil.rmtree(Signed.folder, ignore_errors=True)


class SignedPackageTest(WineTestCase):
    """package.py --sign-cert --sign-key --sign-pass-file on the stock
    creator, with a certificate made here."""

    @classmethod
    def setUpClass(cls):
        cls.signed = Signed.get()

    def test_signature_verifies_against_the_certificate(self):
        done = self.signed.signer.verify(self.signed.exe)
        self.assertEqual(0, done.returncode, done.stdout + done.stderr)
        self.assertIn("Signature verification: ok", done.stdout)
        self.assertIn("Message digest algorithm  : SHA256", done.stdout)
        self.assertIn("Signing time: Dec 18 00:00:00 2025 GMT", done.stdout, "the build's fixed date")
        self.assertIn("osslsigncode verify passed", self.signed.done.stdout)

    def test_two_signed_packages_are_byte_identical(self):
        out = tempfile.mkdtemp(dir=self.signed.folder)
        done = package_stock(out, *self.signed.signer.options())
        self.assertEqual(0, done.returncode, done.stderr)
        with open(self.signed.package, "rb") as first, open(package_path(done), "rb") as second:
            self.assertEqual(first.read(), second.read())

    def test_package_lists_and_names_the_signed_file(self):
        with open(self.signed.exe, "rb") as f:
            exe = f.read()
        with open(bench.PROGRAM, "rb") as f:
            self.assertNotEqual(f.read(), exe, "the package's .exe is the signed one")
        sums = package_member(self.signed.package, "SHA256SUMS").decode()
        self.assertIn("%s *QuorvelFloppyCreator.exe" % hashlib.sha256(exe).hexdigest(), sums)
        raw = package_member(self.signed.package, "README.TXT")
        assertAsciiCrlf(self, raw)
        readme = " ".join(raw.decode("ascii").split())
        self.assertIn("QuorvelFloppyCreator.exe is signed by: %s" % self.signed.signer.subject, readme)
        self.assertIn("Certificate thumbprint (SHA-1): %s" % self.signed.signer.thumbprint, readme)
        self.assertIn("Properties, Digital Signatures", readme)
        self.assertIn("The program is about {:,} KB".format(round(len(exe) / 1024)), readme, "the signed size")

    def test_image_is_read_from_the_signed_exe(self):
        out = os.path.join(self.signed.folder, "extracted.img")
        done = subprocess.run(["python3", EXTRACT_IMAGE, self.signed.exe, out], capture_output=True, text=True)
        self.assertEqual(0, done.returncode, done.stderr)
        with open(out, "rb") as f:
            self.assertEqual(bench.raw_image(), f.read())

    def test_signed_exe_writes_the_image_under_wine(self):
        run = self.start_dialog(program=self.signed.exe)
        run.click()
        run.wait_for_status(SUCCESS, timeout=120)
        run.click()
        self.assertEqual(0, run.wait_exit())
        self.assertEqual(bench.raw_image(), run.floppy_bytes(), "the floppy equals the embedded image")

    def test_bad_signers_are_refused_with_one_line(self):
        signer = self.signed.signer
        rows = [
            ("wrong passphrase", signer.options(pass_file=signer.wrong_pass_file),
             "package.py: cannot read the key %s: the passphrase in %s is wrong, or the file is no private key"
             % (signer.key, signer.wrong_pass_file)),
            ("another key", signer.options(key=signer.other_key),
             "package.py: the key %s does not match the certificate %s: it is the key of another certificate"
             % (signer.other_key, signer.cert)),
            ("no passphrase", signer.options()[:4],
             "package.py: cannot read the key %s: it has a passphrase (give it with --sign-pass-file FILE), or the "
             "file is no private key" % signer.key),
        ]
        for name, options, line in rows:
            with self.subTest(case=name):
                out = tempfile.mkdtemp(dir=self.signed.folder)
                done = package_stock(out, *options)
                self.assertEqual(1, done.returncode, done.stdout + done.stderr)
                self.assertEqual([line], done.stderr.splitlines())
                self.assertEqual([], os.listdir(out), "no zip")
                self.assertNotIn(PASSPHRASE, done.stdout + done.stderr)

    def test_the_passphrase_is_the_first_line_of_its_file_as_a_vendor_writes_it(self):
        rows = [
            ("a line ended by CR LF (Notepad)", PASSPHRASE + "\r\n"),
            ("no line end", PASSPHRASE),
            ("a second line after it", PASSPHRASE + "\nsomething else\n"),
        ]
        for name, text in rows:
            with self.subTest(case=name):
                folder = tempfile.mkdtemp(dir=self.signed.folder)
                pass_file = os.path.join(folder, "pass")
                with open(pass_file, "w", newline="") as f:
                    f.write(text)
                done = package_stock(os.path.join(folder, "dist"), *self.signed.signer.options(pass_file=pass_file))
                self.assertEqual(0, done.returncode, done.stdout + done.stderr)
                with open(self.signed.package, "rb") as first, open(package_path(done), "rb") as second:
                    self.assertEqual(first.read(), second.read(), "signed with the same key")

    def test_passphrase_is_never_on_a_command_line(self):
        shims = tempfile.mkdtemp(dir=self.signed.folder)
        calls = os.path.join(shims, "calls")
        for name in ("openssl", "osslsigncode"):
            with open(os.path.join(shims, name), "w") as f:
                f.write('#!/bin/sh\nprintf "%%s\\n" "%s $*" >>"%s"\nexec %s "$@"\n'
                        % (name, calls, shutil.which(name)))
            os.chmod(os.path.join(shims, name), 0o755)
        out = tempfile.mkdtemp(dir=self.signed.folder)
        env = dict(os.environ, PATH=shims + os.pathsep + os.environ["PATH"])
        done = subprocess.run(["python3", PACKAGE_PY, bench.PROGRAM, os.path.join(bench.TOP, "res", "Product.h"),
                               os.path.join(bench.TOP, "docs", "README-Windows.txt"), bench.RAW_IMAGE, out,
                               *self.signed.signer.options()], capture_output=True, text=True, env=env, timeout=120)
        self.assertEqual(0, done.returncode, done.stderr)
        with open(calls) as f:
            logged = f.read()
        self.assertIn("osslsigncode sign ", logged)
        self.assertIn("openssl pkey ", logged)
        self.assertNotIn(PASSPHRASE, logged, "the passphrase is read from its file")
        self.assertNotIn(PASSPHRASE, done.stdout + done.stderr)


class SignedImportTableTest(test_loader.ImportTableTest):
    """The loaders of Windows 95 and NT 4.0 ignore the certificate table: the
    signed .exe keeps what they read."""

    @classmethod
    def setUpClass(cls):
        cls.program = Signed.get().exe
        super().setUpClass()


class SignedRelocationTest(test_loader.RelocationTest):
    @classmethod
    def setUpClass(cls):
        cls.program = Signed.get().exe


class SignedExecutableTest(test_resources.ExecutableTest):
    @classmethod
    def setUpClass(cls):
        cls.program = Signed.get().exe
        super().setUpClass()


class SignedEmbeddedImageTest(test_resources.EmbeddedImageTest):
    @classmethod
    def setUpClass(cls):
        cls.program = Signed.get().exe


class CheckImageInputTest(GoodImageCase):
    """check-image.py on inputs and copies that are not plain files: one
    line each, exit code 1, nothing written through a name it did not
    make."""

    def check(self, *args, limit=None):
        def limited():
            if limit:
                resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        return subprocess.run(["python3", CHECK_IMAGE, "--skip-boot-check", *args], capture_output=True, text=True,
                              timeout=120, preexec_fn=limited)

    def assertOneLine(self, done, line):
        self.assertEqual(1, done.returncode, done.stdout + done.stderr)
        self.assertNotIn("Traceback", done.stderr)
        self.assertEqual([line], [text for text in done.stderr.splitlines() if not text.startswith("WARNING")])

    def test_a_name_that_is_not_utf8_is_printed_as_its_bytes(self):
        image = os.path.join(os.fsencode(self.folder), b"disk-\xe9.img")
        shutil.copy(self.good, image)
        self.addCleanup(os.remove, image)
        # A UTF-8 terminal's standard output, which Python writes strictly.
        done = subprocess.run(["python3", CHECK_IMAGE, "--skip-boot-check", image], capture_output=True, timeout=120,
                              env=dict(os.environ, PYTHONIOENCODING="utf-8"))
        self.assertEqual(0, done.returncode, done.stderr)
        self.assertIn(image + b": the checks passed\n", done.stdout)

    def test_inputs_that_are_no_plain_file_are_refused(self):
        fifo = os.path.join(self.folder, "fifo.img")
        os.mkfifo(fifo)
        self.addCleanup(os.remove, fifo)
        missing = os.path.join(self.folder, "missing.img")
        rows = [(self.folder, "refused: %s is a folder, not a file" % self.folder),
                (fifo, "refused: %s is a FIFO, not a file" % fifo),
                (missing, "cannot read %s: No such file or directory" % missing)]
        for path, line in rows:
            with self.subTest(input=os.path.basename(path)):
                self.assertOneLine(self.check(path), line)

    def test_huge_sparse_file_is_refused_by_its_size_unread(self):
        huge = os.path.join(self.folder, "huge.img")
        with open(huge, "wb") as f:
            f.truncate(3 << 30)
        self.addCleanup(os.remove, huge)
        # Read whole, 3 GiB would not fit in the 512 MiB of address space.
        done = self.check(huge, limit=512 << 20)
        self.assertOneLine(done, "refused: %s holds 3221225472 bytes, not the 1,474,560 of a 1.44 MB floppy; the "
                                 "creator takes 1.44 MB floppy images only: make a 1.44 MB image (mformat -C -f 1440 "
                                 "-i NEW.img ::), copy the files onto it (mcopy -i NEW.img FILES ::) and install the "
                                 "boot code there" % huge)

    def test_copy_replaces_only_a_plain_file_or_nothing(self):
        target = os.path.join(self.folder, "victim")
        folder = os.path.join(self.folder, "copies")
        os.makedirs(folder, exist_ok=True)
        link, fifo, subfolder = (os.path.join(folder, name) for name in ("link.img", "fifo.img", "folder.img"))
        os.symlink(target, link)
        os.mkfifo(fifo)
        os.mkdir(subfolder)
        rows = [(link, "a symbolic link"), (fifo, "a FIFO"), (subfolder, "a folder")]
        for path, kind in rows:
            with self.subTest(copy=os.path.basename(path)):
                with open(target, "wb") as f:
                    f.write(b"victim")
                done = self.check("--copy-to", path, self.good)
                self.assertOneLine(done, "cannot write the copy %s: it is %s; only a plain file is replaced"
                                   % (path, kind))
                with open(target, "rb") as f:
                    self.assertEqual(b"victim", f.read(), "nothing written through the link")
        self.assertTrue(os.path.islink(link) and os.path.isdir(subfolder), "left as they were")

    def test_copy_is_made_beside_a_planted_temporary_name(self):
        target = os.path.join(self.folder, "planted-victim")
        with open(target, "wb") as f:
            f.write(b"victim")
        copy = os.path.join(self.folder, "copy.img")
        os.symlink(target, copy + ".tmp")
        self.addCleanup(os.remove, copy + ".tmp")
        done = self.check("--copy-to", copy, self.good)
        self.assertEqual(0, done.returncode, done.stderr)
        with open(target, "rb") as f:
            self.assertEqual(b"victim", f.read(), "nothing written through the planted name")
        with open(copy, "rb") as f, open(self.good, "rb") as good:
            self.assertEqual(good.read(), f.read())
        self.assertEqual(["copy.img", "copy.img.tmp"], sorted(n for n in os.listdir(self.folder) if "copy" in n),
                         "no temporary file left")


class PackageReadmeTest(unittest.TestCase):
    """tools/vendor/package.py on .exe files of the sizes that matter: what
    README.TXT and SHA256SUMS say, and the warnings."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="quorvel-readme-")
        cls.image = os.path.join(cls.folder, "fw.img")
        with open(cls.image, "wb") as f:
            f.write(random.Random(19).randbytes(FLOPPY))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def package(self, size, *options):
        exe = os.path.join(self.folder, "QuorvelFloppyCreator.exe")
        with open(exe, "wb") as f:
            f.write(b"MZ" + bytes(size - 2))
        out = tempfile.mkdtemp(dir=self.folder)
        done = subprocess.run(["python3", PACKAGE_PY, exe, os.path.join(bench.TOP, "res", "Product.h"),
                               os.path.join(bench.TOP, "docs", "README-Windows.txt"), self.image, out,
                               "--image-name", "fw.img", *options], capture_output=True, text=True, timeout=60)
        self.assertEqual(0, done.returncode, done.stderr)
        version = ".".join(product_header()[1].split(".")[:3])
        zip_path = os.path.join(out, "QuorvelFloppyCreator-%s-fw.img.zip" % version)
        unpacked = os.path.join(out, "unpacked")
        with zipfile.ZipFile(zip_path) as archive:
            archive.extractall(unpacked)
        inside = os.path.join(unpacked, os.path.basename(zip_path)[:-len(".zip")])
        with open(os.path.join(inside, "README.TXT"), encoding="ascii") as f:
            readme = " ".join(f.read().split())  # whatever the line breaks
        return done, readme, inside

    def test_fit_sentence_follows_the_size(self):
        fits = "it fits on a floppy"
        rows = [(650000, "The program is about 635 KB: " + fits, []),
                (800000, "The program is about 781 KB: " + fits, ["over the goal of 700,000 bytes"]),
                (1457664, "The program is about 1,424 KB: " + fits, ["over the goal of 700,000 bytes"]),
                (1457665, "The program is 1,457,665 bytes (about 1,424 KB): it does not fit on a floppy, which "
                          "holds 1,457,664 bytes of files once formatted. Carry it to an old PC another way",
                 ["over the goal of 700,000 bytes", "does not fit on a 1.44 MB floppy (1,457,664 bytes of files)"]),
                (1914880, "The program is 1,914,880 bytes (about 1,870 KB): it does not fit on a floppy",
                 ["over the goal of 700,000 bytes", "does not fit on a 1.44 MB floppy"])]
        for size, sentence, warnings in rows:
            with self.subTest(size=size):
                done, readme, _ = self.package(size)
                self.assertIn(sentence, readme)
                if size > 1457664:
                    self.assertNotIn(fits, readme, "no fit promised for %d bytes" % size)
                self.assertEqual(len(warnings), done.stderr.count("WARNING:"), done.stderr)
                for warning in warnings:
                    self.assertIn(warning, done.stderr)

    def test_sha256sum_check_passes_and_the_image_digest_is_in_the_readme(self):
        _, readme, inside = self.package(650000)
        done = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=inside, capture_output=True, text=True)
        self.assertEqual(0, done.returncode, done.stdout + done.stderr)
        self.assertIn("fw.img, SHA-256 %s" % digest(self.image), readme)

    def test_unchecked_boot_is_said(self):
        rows = [((), True), (("--boot-unchecked",), False)]
        for options, bootable in rows:
            with self.subTest(options=options):
                _, readme, _ = self.package(650000, *options)
                self.assertEqual(bootable, "makes a bootable 1.44 MB floppy disk" in readme)
                self.assertEqual(not bootable, "Whether a PC starts from this disk was not checked" in readme)


class PackageNameTest(unittest.TestCase):
    """What a Windows disk makes of the zip's and the image's names."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="quorvel-zipname-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def test_stock_readme_is_ascii_with_crlf(self):
        done = package_stock(self.folder)
        self.assertEqual(0, done.returncode, done.stderr)
        assertAsciiCrlf(self, package_member(package_path(done), "README.TXT"))

    def test_names_that_differ_only_in_case_are_refused(self):
        upper, lower = ("QuorvelFloppyCreator-%s-%s.zip" % (".".join(product_header()[1].split(".")[:3]), name)
                        for name in ("Flash.img", "flash.img"))
        first = package_stock(self.folder, "--image-name=Flash.img")
        self.assertEqual(0, first.returncode, first.stderr)
        with open(package_path(first), "rb") as f:
            kept = f.read()
        again = package_stock(self.folder, "--image-name=Flash.img")
        self.assertEqual(0, again.returncode, "the same name is the same zip, made again: " + again.stderr)

        done = package_stock(self.folder, "--image-name=flash.img")

        self.assertEqual(1, done.returncode, done.stdout)
        self.assertEqual(["refused: %s already holds %s, which differs from %s only in case: on Windows they are "
                          "one file; rename the image, or move %s away first" % (self.folder, upper, lower, upper)],
                         done.stderr.splitlines())
        self.assertEqual([upper], os.listdir(self.folder))
        with open(os.path.join(self.folder, upper), "rb") as f:
            self.assertEqual(kept, f.read(), "the first zip is left as it was")

    def stock_zip_name(self):
        return "QuorvelFloppyCreator-%s.zip" % ".".join(product_header()[1].split(".")[:3])

    def test_the_zip_goes_through_a_new_file_of_its_own(self):
        victim = os.path.join(self.folder, "victim.txt")
        with open(victim, "w") as f:
            f.write("keep\n")
        zip_path = os.path.join(self.folder, self.stock_zip_name())
        planted = [zip_path + ".tmp", os.path.join(self.folder, "." + self.stock_zip_name() + ".tmp")]
        for name in planted:
            os.symlink(victim, name)
        done = package_stock(self.folder)
        self.assertEqual(0, done.returncode, done.stderr)
        with open(victim) as f:
            self.assertEqual("keep\n", f.read(), "the planted links' target is not written")
        self.assertTrue(all(os.path.islink(name) for name in planted), "the planted links are left")
        self.assertTrue(stat.S_ISREG(os.lstat(zip_path).st_mode), "the zip is a plain file of its own")
        assertAsciiCrlf(self, package_member(zip_path, "README.TXT"))

    def test_a_zip_name_held_by_anything_but_a_plain_file_is_refused_in_one_line(self):
        zip_path = os.path.join(self.folder, self.stock_zip_name())
        victim = os.path.join(self.folder, "victim.txt")
        rows = [
            ("a folder", lambda: os.mkdir(zip_path), "a folder"),
            ("a symbolic link", lambda: os.symlink(victim, zip_path), "a symbolic link"),
        ]
        for name, make, kind in rows:
            for option in ([], ["--check-only"]):
                with self.subTest(case=name, options=option):
                    shutil.rmtree(self.folder)
                    os.mkdir(self.folder)
                    with open(victim, "w") as f:
                        f.write("keep\n")
                    make()
                    before = sorted(os.listdir(self.folder))
                    done = package_stock(self.folder, *option)
                    self.assertEqual(1, done.returncode, done.stdout)
                    self.assertEqual(["package.py: cannot write %s: it is %s, not a plain file; give the path of a "
                                      "plain file or of none" % (zip_path, kind)], done.stderr.splitlines())
                    self.assertEqual(before, sorted(os.listdir(self.folder)), "nothing made, nothing left")
                    with open(victim) as f:
                        self.assertEqual("keep\n", f.read())

    def test_image_name_in_the_readme_is_ascii(self):
        image = os.path.join(self.folder, "диск.img")
        shutil.copy(bench.RAW_IMAGE, image)
        done = subprocess.run(["python3", PACKAGE_PY, bench.PROGRAM, os.path.join(bench.TOP, "res", "Product.h"),
                               os.path.join(bench.TOP, "docs", "README-Windows.txt"), image, self.folder,
                               "--image-name=_D0_B4_D0_B8_D1_81_D0_BA.img"], capture_output=True, text=True)
        self.assertEqual(0, done.returncode, done.stderr)
        readme = package_member(package_path(done), "README.TXT")
        assertAsciiCrlf(self, readme)
        self.assertIn(b"_D0_B4_D0_B8_D1_81_D0_BA.img, SHA-256 " + digest(image).encode(), readme,
                      "the name as vendor-name.py writes it")


class PackerTest(unittest.TestCase):
    """tools/build-helpers/pack-image beside gzip -9."""

    def test_mixed_images_pack_within_one_per_cent_of_gzip(self):
        folder = tempfile.mkdtemp(prefix="quorvel-pack-")
        self.addCleanup(shutil.rmtree, folder, True)
        firmware = os.path.join(folder, "firmware.img")
        make_vendor_image(firmware, folder)
        with open(firmware, "rb") as f:
            rows = [("random, then zeros", mixed_image()), ("a firmware disk", f.read())]
        for name, data in rows:
            with self.subTest(image=name):
                raw, packed = os.path.join(folder, "raw.img"), os.path.join(folder, "packed.gz")
                with open(raw, "wb") as f:
                    f.write(data)
                subprocess.run([PACK_IMAGE, raw, packed], check=True)
                with open(packed, "rb") as f:
                    member = f.read()
                gzipped = subprocess.run(["gzip", "-9", "-n", "-c", raw], capture_output=True, check=True).stdout
                self.assertLessEqual(len(member), len(gzipped) * 1.01,
                                     "packed %d bytes, gzip -9 %d" % (len(member), len(gzipped)))
                self.assertEqual(data, gzip.decompress(member), "unpacks to the same bytes")
                self.assertEqual(b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x00", member[:10], "the fixed header")


class PackageHelpTest(unittest.TestCase):
    def test_help_answers_at_once_in_a_clean_clone(self):
        clone = tempfile.mkdtemp(prefix="quorvel-clone-")
        self.addCleanup(shutil.rmtree, clone, True)
        subprocess.run(["git", "clone", "--quiet", bench.TOP, clone], check=True)
        done = run("scripts/package.sh", "--help", cwd=clone, timeout=20)
        self.assertEqual(0, done.returncode, done.stderr)
        self.assertTrue(done.stdout.startswith("usage: bash scripts/package.sh"), done.stdout[:200])
        for option in ("--image FILE", "--skip-boot-check", "--skip-fat-check"):
            self.assertIn(option, done.stdout)
        self.assertFalse(os.path.exists(os.path.join(clone, "build")), "nothing was built")


def mixed_image():
    """576 KiB of random bytes, then zeros: deflate packs it to about the
    random part's size."""
    return random.Random(20).randbytes(576 * 1024) + bytes(FLOPPY - 576 * 1024)


if __name__ == "__main__":
    unittest.main()
