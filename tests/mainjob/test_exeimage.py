"""Reading the image a creator carries (exeimage) and writing it out
(extract-image.py), on .exe files made here: a well-formed one, and cut,
hostile or oversized ones. Each bad input is one line and exit code 1, with
nothing written but the image, and only to a plain file or to nothing."""
import gzip
import os
import random
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.path.insert(0, TOOLS)
import exeimage  # noqa: E402
from product import FLOPPY_BYTES, IDR_FLOPPY_IMAGE  # noqa: E402

EXTRACT = os.path.join(TOOLS, "vendor", "extract-image.py")
SECTION_RVA = 0x1000
SECTION_OFFSET = 0x200


def utf16_name(units):
    """A resource name of IMAGE_RESOURCE_DIR_STRING_U: its length, its UTF-16 code units."""
    return struct.pack("<H", len(units)) + b"".join(struct.pack("<H", unit) for unit in units)


def resource_section(type_name_units, ident, data):
    """A .rsrc section with one resource: type (a name of UTF-16 code
    units), id, language 1033; the data after the tables."""
    directory = lambda named, numbered: struct.pack("<IIHHHH", 0, 0, 0, 0, named, numbered)  # noqa: E731
    root = directory(1, 0)  # at 0: one named entry
    type_level_at = 16 + 8
    id_level_at = type_level_at + 16 + 8
    entry_at = id_level_at + 16 + 8
    name_at = entry_at + 16
    name = utf16_name(type_name_units)
    data_at = (name_at + len(name) + 15) & ~15
    section = bytearray()
    section += root + struct.pack("<II", 0x80000000 | name_at, 0x80000000 | type_level_at)
    section += directory(0, 1) + struct.pack("<II", ident, 0x80000000 | id_level_at)
    section += directory(0, 1) + struct.pack("<II", 1033, entry_at)
    section += struct.pack("<IIII", SECTION_RVA + data_at, len(data), 0, 0)
    section += name
    section += b"\0" * (data_at - len(section))
    section += data
    return bytes(section)


def make_exe(data, type_name="DIM", ident=IDR_FLOPPY_IMAGE, type_units=None):
    """A PE32 file with one section, .rsrc, holding the resource."""
    units = type_units if type_units is not None else [ord(c) for c in type_name]
    section = resource_section(units, ident, data)
    dos = bytearray(64)
    dos[:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3C, 64)
    coff = struct.pack("<HHIIIHH", 0x14C, 1, 0, 0, 0, 224, 0x0102)
    optional = bytearray(224)
    struct.pack_into("<H", optional, 0, 0x10B)
    struct.pack_into("<II", optional, 96 + 8 * 2, SECTION_RVA, len(section))  # the resource directory
    table = struct.pack("<8sIIIIIIHHI", b".rsrc", len(section), SECTION_RVA, len(section), SECTION_OFFSET,
                        0, 0, 0, 0, 0x40000040)
    head = bytes(dos) + b"PE\0\0" + coff + bytes(optional) + table
    return head + b"\0" * (SECTION_OFFSET - len(head)) + section


def floppy():
    return bytes(random.Random(7).getrandbits(8) for _ in range(4096)) * (FLOPPY_BYTES // 4096)


class ExeImageTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="quorvel-exeimage-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def exe(self, data, name="creator.exe"):
        path = os.path.join(self.folder, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def extract(self, exe, out):
        return subprocess.run([sys.executable, EXTRACT, exe, out], capture_output=True, text=True, timeout=60)

    def assertOneLine(self, done, text):
        self.assertEqual(1, done.returncode, done.stdout + done.stderr)
        self.assertEqual("", done.stdout)
        lines = done.stderr.splitlines()
        self.assertEqual(1, len(lines), "one line: %r" % done.stderr)
        self.assertIn(text, lines[0])
        self.assertNotIn("Traceback", done.stderr)

    def test_a_made_creator_gives_its_image(self):
        image = floppy()
        self.assertEqual(image, exeimage.embedded_image(self.exe(make_exe(gzip.compress(image)))))

    def test_bad_creators_are_named_in_one_line(self):
        image = floppy()
        good = make_exe(gzip.compress(image))
        huge = gzip.compress(b"\0" * (300 << 20), 1)
        # The first 2 MiB of a stream of 300 MiB, then damage: a reader that
        # stops once the image is too long never sees the damage.
        long_then_damaged = gzip.compress(b"\0" * (2 << 20), 1)[:-8] + b"\xFF" * 64
        surrogate = [0xD800, ord("D"), ord("I"), ord("M")]
        cases = [
            ("a text file", b"hello\n", "not a Windows program"),
            ("cut inside the DOS header", good[:40], "ends inside its DOS header"),
            ("cut at 80 bytes, inside the PE header", good[:80], "ends inside its PE header (80 bytes)"),
            ("cut before the PE header", good[:64], "no PE header"),
            ("cut inside the optional header", good[:90], "ends inside its optional header"),
            ("cut inside the section table", good[:64 + 24 + 224 + 20], "ends inside its section table"),
            ("cut inside the resources", good[:SECTION_OFFSET + 20], "ends inside its resource directory"),
            ("cut inside the image", good[:-1000], "resource runs past its end"),
            ("no DIM resource", make_exe(gzip.compress(image), type_name="BMP"), "no DIM resource 103"),
            ("another id", make_exe(gzip.compress(image), ident=104), "no DIM resource 103"),
            ("a lone surrogate in the type's name", make_exe(gzip.compress(image), type_units=surrogate),
             "no DIM resource 103"),
            ("not gzip", make_exe(b"\x1f\x8b" + b"\0" * 100), "cannot be unpacked"),
            ("a short image", make_exe(gzip.compress(image[:1000])), "unpacks to 1,000 bytes, not 1,474,560"),
            ("one byte too many", make_exe(gzip.compress(image + b"\0")), "more than 1,474,560 bytes"),
            ("two members, too long together", make_exe(gzip.compress(image) + gzip.compress(b"x")),
             "more than 1,474,560 bytes"),
            ("an image of 300 MiB", make_exe(huge), "more than 1,474,560 bytes"),
            ("too long, then damaged", make_exe(long_then_damaged), "more than 1,474,560 bytes"),
            ("a stream cut short", make_exe(gzip.compress(image)[:-20]), "cut short"),
        ]
        for name, data, text in cases:
            with self.subTest(name):
                exe = self.exe(data)
                out = os.path.join(self.folder, "out.img")
                done = self.extract(exe, out)
                self.assertOneLine(done, text)
                self.assertTrue(done.stderr.startswith("%s carries no floppy image: " % exe), done.stderr)
                self.assertEqual(["creator.exe"], os.listdir(self.folder), "nothing written")

    def test_an_exe_that_is_too_large_or_not_a_file_is_refused_before_it_is_read(self):
        large = os.path.join(self.folder, "large.exe")
        with open(large, "wb") as f:
            f.write(make_exe(b""))
        os.truncate(large, 3 << 30)  # sparse: 3 GiB that a read would bring into memory
        fifo = os.path.join(self.folder, "fifo.exe")
        os.mkfifo(fifo)
        out = os.path.join(self.folder, "out.img")
        for path, text in [(large, "3,221,225,472 bytes, far more than a creator"), (fifo, "not a plain file"),
                           (self.folder, "not a plain file")]:
            with self.subTest(path):
                done = self.extract(path, out)
                self.assertOneLine(done, text)
                self.assertTrue(done.stderr.startswith("%s carries no floppy image: " % path), done.stderr)
                self.assertFalse(os.path.exists(out))
        missing = os.path.join(self.folder, "missing.exe")
        self.assertOneLine(self.extract(missing, out), "cannot read %s: No such file or directory" % missing)

    def test_a_fifo_is_refused_without_being_opened(self):
        fifo = os.path.join(self.folder, "fifo.exe")
        os.mkfifo(fifo)
        # Its writer waits for a reader.
        writer = subprocess.Popen([sys.executable, "-c", "import os, sys; os.open(sys.argv[1], os.O_WRONLY)", fifo])
        try:
            self.assertOneLine(self.extract(fifo, os.path.join(self.folder, "out.img")), "not a plain file")
            # Real time: a writer that a reader let go ends at once, well within half a second.
            with self.assertRaises(subprocess.TimeoutExpired, msg="the FIFO's writer still waits for a reader"):
                writer.wait(0.5)
        finally:
            os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
            writer.wait(10)


class ExtractImageTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="quorvel-extract-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.image = floppy()
        self.creator = os.path.join(self.folder, "creator.exe")
        with open(self.creator, "wb") as f:
            f.write(make_exe(gzip.compress(self.image)))

    def extract(self, out):
        return subprocess.run([sys.executable, EXTRACT, self.creator, out], capture_output=True, text=True,
                              timeout=60)

    def test_the_image_goes_to_a_new_file_or_replaces_a_plain_one(self):
        for name, before in [("new", None), ("plain file", b"old"), ("read-only plain file", b"old")]:
            with self.subTest(name):
                out = os.path.join(self.folder, name.replace(" ", "-") + ".img")
                if before is not None:
                    with open(out, "wb") as f:
                        f.write(before)
                    if name.startswith("read-only"):
                        os.chmod(out, 0o444)
                done = self.extract(out)
                self.assertEqual(0, done.returncode, done.stderr)
                self.assertRegex(done.stdout, r"^%s: 1474560 bytes, SHA-256 [0-9a-f]{64}\n$" % out)
                with open(out, "rb") as f:
                    self.assertEqual(self.image, f.read())
                self.assertEqual([], [n for n in os.listdir(self.folder) if n.endswith(".tmp")], "no leftover")

    def test_a_name_that_is_not_utf8_is_printed_as_its_bytes(self):
        out = os.path.join(os.fsencode(self.folder), b"disk-\xe9.img")
        # A UTF-8 terminal's standard output, which Python writes strictly.
        done = subprocess.run([sys.executable, EXTRACT, self.creator, out], capture_output=True, timeout=60,
                              env=dict(os.environ, PYTHONIOENCODING="utf-8"))
        self.assertEqual(0, done.returncode, done.stderr)
        self.assertTrue(done.stdout.startswith(out + b": 1474560 bytes, SHA-256 "), done.stdout)
        with open(out, "rb") as f:
            self.assertEqual(self.image, f.read())

    def test_a_planted_temporary_name_is_left_alone(self):
        victim = os.path.join(self.folder, "victim.txt")
        with open(victim, "w") as f:
            f.write("keep\n")
        out = os.path.join(self.folder, "out.img")
        for planted in (out + ".tmp", os.path.join(self.folder, ".out.img.tmp")):
            os.symlink(victim, planted)
        done = self.extract(out)
        self.assertEqual(0, done.returncode, done.stderr)
        with open(victim) as f:
            self.assertEqual("keep\n", f.read(), "the link's target was not written")
        self.assertTrue(os.path.islink(out + ".tmp"), "the planted link is still there")
        with open(out, "rb") as f:
            self.assertEqual(self.image, f.read())

    def test_anything_but_a_plain_file_is_refused_in_one_line(self):
        link_target = os.path.join(self.folder, "target.img")
        with open(link_target, "wb") as f:
            f.write(b"keep")
        link = os.path.join(self.folder, "link.img")
        os.symlink(link_target, link)
        fifo = os.path.join(self.folder, "fifo.img")
        os.mkfifo(fifo)
        folder = os.path.join(self.folder, "adir")
        os.mkdir(folder)
        slash = "it ends in /, the name of a folder"
        cases = [
            ("a plain file's name and a slash", link_target + "/", slash),
            ("a new name and a slash", os.path.join(self.folder, "new.img") + "/", slash),
            ("a character device", "/dev/full", "it is a character device"),
            ("a FIFO", fifo, "it is a FIFO"),
            ("a folder", folder, "it is a folder"),
            ("a symbolic link", link, "it is a symbolic link"),
            ("in a missing folder", os.path.join(self.folder, "no", "such", "out.img"),
             "the folder %s does not exist" % os.path.join(self.folder, "no", "such")),
        ]
        for name, out, text in cases:
            with self.subTest(name):
                before = sorted(os.listdir(self.folder))
                done = self.extract(out)
                self.assertEqual(1, done.returncode, done.stdout + done.stderr)
                self.assertEqual(["cannot write %s: %s" % (out, text)],
                                 [line.split(", not a plain file")[0] for line in done.stderr.splitlines()])
                self.assertNotIn("Traceback", done.stderr)
                self.assertEqual(before, sorted(os.listdir(self.folder)), "nothing made, nothing left")
        self.assertTrue(stat.S_ISCHR(os.stat("/dev/full").st_mode), "/dev/full is still a device")
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
        with open(link_target, "rb") as f:
            self.assertEqual(b"keep", f.read())


if __name__ == "__main__":
    unittest.main()
