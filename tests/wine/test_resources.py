"""The resources as the resource compiler writes them: the dialog template,
the icon group, the embedded image, the manifest and the version block."""
import hashlib
import os
import re
import struct
import subprocess
import tempfile
import unittest

import bench
import exeimage
from bench import IDC_ACTION, IDC_NOTICE, IDC_PROGRESS, IDC_PROMPT, IDC_STATUS, START

RC = os.path.join(bench.TOP, "res", "QuorvelFloppyCreator.rc")
GENERATED = os.path.join(bench.WINDOWS_BUILD, "src", "generated")
RT_ICON, RT_DIALOG, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 5, 14, 16, 24
ENGLISH_US = 1033


def read_id(data, at):
    if struct.unpack_from("<H", data, at)[0] == 0xFFFF:
        return struct.unpack_from("<H", data, at + 2)[0], at + 4
    end = at
    while struct.unpack_from("<H", data, end)[0] != 0:
        end += 2
    return data[at:end].decode("utf-16-le"), end + 2


def align(at):
    return (at + 3) & ~3


def resources(path):
    data = open(path, "rb").read()
    found, at = {}, 0
    while at < len(data):
        size, header = struct.unpack_from("<II", data, at)
        kind, cursor = read_id(data, at + 8)
        name, cursor = read_id(data, cursor)
        cursor = align(cursor)
        language = struct.unpack_from("<IHH", data, cursor)[2]
        body = data[at + header:at + header + size]
        if size:
            found[(kind, name)] = (language, body)
        at = align(at + header + size)
    return found


def version_strings(body):
    """The texts of a version block (VS_VERSIONINFO), as key -> text."""
    found = {}

    def walk(at, end):
        while at < end:
            length, value_length, is_text = struct.unpack_from("<HHH", body, at)
            key, cursor = read_id(body, at + 6)
            cursor = align(cursor)
            value_bytes = 2 * value_length if is_text else value_length
            if is_text and value_length:
                found[key] = body[cursor:cursor + value_bytes].decode("utf-16-le").rstrip("\0")
            walk(align(cursor + value_bytes), at + length)
            at = align(at + length)

    walk(0, len(body))
    return found


def exe_resources(exe, folder):
    """The resources of a built .exe, as resources() gives them."""
    out = os.path.join(folder, os.path.basename(exe) + ".res")
    subprocess.run(["i686-w64-mingw32-windres", "-i", exe, "-O", "res", "-o", out], check=True)
    return resources(out)


def product_header():
    """PRODUCT_NAME and the four version numbers of res/Product.h."""
    defines = bench.product_header(os.path.join(bench.TOP, "res", "Product.h"))
    numbers = [defines["VERSION_" + part] for part in ("MAJOR", "MINOR", "PATCH", "BUILD")]
    return defines["PRODUCT_NAME"].strip('"'), ".".join(numbers)


def image_version(raw_image):
    """The ProductVersion text of a creator around raw_image."""
    with open(raw_image, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    return "%s, floppy image SHA-256 %s" % (product_header()[1], digest)


class DialogTemplate:
    def __init__(self, body):
        style, exstyle, count, x, y, cx, cy = struct.unpack_from("<IIHhhhh", body, 0)
        self.style, self.exstyle, self.rect = style, exstyle, (x, y, cx, cy)
        at = 18
        self.menu, at = read_id(body, at)
        self.window_class, at = read_id(body, at)
        self.caption, at = read_id(body, at)
        self.font_size = struct.unpack_from("<H", body, at)[0]
        self.font, at = read_id(body, at + 2)
        self.controls = []
        for _ in range(count):
            at = align(at)
            style, exstyle, x, y, cx, cy, ident = struct.unpack_from("<IIhhhhH", body, at)
            at += 18
            window_class, at = read_id(body, at)
            text, at = read_id(body, at)
            extra = struct.unpack_from("<H", body, at)[0]
            at += 2 + extra
            if isinstance(window_class, int):
                window_class = {0x80: "BUTTON", 0x81: "EDIT", 0x82: "STATIC"}[window_class]
            self.controls.append((ident if ident != 0xFFFF else -1, window_class.upper(), style, exstyle,
                                  (x, y, cx, cy), text))


class ResourceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        out = os.path.join(cls.folder.name, "resources.res")
        subprocess.run(["i686-w64-mingw32-windres", "-O", "res", "-I", os.path.join(bench.TOP, "res"),
                        "-I", GENERATED, RC, out], check=True)
        cls.found = resources(out)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def resource(self, kind, name):
        self.assertIn((kind, name), self.found)
        language, body = self.found[(kind, name)]
        self.assertEqual(ENGLISH_US, language)
        return body

    def test_dialog_template_102(self):
        body = self.resource(RT_DIALOG, 102)
        self.assertNotEqual(0xFFFF0001, struct.unpack_from("<I", body, 0)[0], "not the extended form")
        dialog = DialogTemplate(body)
        # WS_VISIBLE | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | DS_MODALFRAME | DS_CENTER | DS_SETFONT
        self.assertEqual(0x10CA08C0, dialog.style)
        self.assertEqual(0, dialog.exstyle)
        self.assertEqual((0, 0, 262, 95), dialog.rect)
        self.assertEqual(("", ""), (dialog.menu, dialog.window_class), "no menu, the system dialog class")
        self.assertEqual(bench.TEMPLATE_CAPTION, dialog.caption)
        self.assertEqual((8, "MS Sans Serif"), (dialog.font_size, dialog.font))
        self.assertEqual([
            (IDC_ACTION, "BUTTON", 0x50010001, 0, (65, 36, 136, 21), START),
            (-1, "STATIC", 0x50000803, 0, (18, 7, 21, 20), 104),
            (IDC_STATUS, "EDIT", 0x58000881, 0, (7, 67, 256, 12), ""),
            (IDC_PROMPT, "EDIT", 0x50000884, 0, (66, 9, 184, 20), ""),
            (IDC_PROGRESS, "MSCTLS_PROGRESS32", 0x40800000, 0, (65, 15, 136, 8), "Progress3"),
            (IDC_NOTICE, "EDIT", 0x50000880, 0, (7, 82, 247, 12), ""),
        ], dialog.controls)

    def test_icon_group_104_holds_two_48_pixel_images(self):
        body = self.resource(RT_GROUP_ICON, 104)
        reserved, kind, count = struct.unpack_from("<HHH", body, 0)
        self.assertEqual((0, 1, 2), (reserved, kind, count))
        entries = [struct.unpack_from("<BBBBHHIH", body, 6 + 14 * i) for i in range(count)]
        self.assertEqual([(48, 48, 8, 1), (48, 48, 24, 2)], [(e[0], e[1], e[5], e[7]) for e in entries])
        for entry in entries:
            image = self.resource(RT_ICON, entry[7])
            self.assertEqual(entry[6], len(image))
            self.assertEqual((40, 48, 96), struct.unpack_from("<Iii", image, 0))
        groups = [key for key in self.found if key[0] == RT_GROUP_ICON]
        self.assertEqual([(RT_GROUP_ICON, 104)], groups, "the only icon group")

    def test_embedded_image_103(self):
        with open(bench.PACKED_IMAGE, "rb") as f:
            self.assertEqual(f.read(), self.resource("DIM", 103))

    def test_manifest_names_the_product_and_version_of_the_header(self):
        manifest = self.resource(RT_MANIFEST, 1).decode()
        name, version = product_header()
        identity = re.search(r'<assemblyIdentity type="win32" name="Quorvel.BootableFloppyCreator" '
                             r'version="([^"]*)"', manifest)
        self.assertIsNotNone(identity, "the program's own assembly identity")
        self.assertEqual(version, identity.group(1))
        self.assertIn("<description>%s</description>" % name, manifest)

    def test_manifest_asks_for_administrator_and_common_controls_6(self):
        manifest = self.resource(RT_MANIFEST, 1).decode()
        self.assertIn('level="requireAdministrator"', manifest)
        self.assertIn('name="Microsoft.Windows.Common-Controls" version="6.0.0.0"', manifest)
        self.assertIn("supportedOS", manifest)

    def test_version_block_names_the_product(self):
        self.assertIn(bench.TITLE.encode("utf-16-le"), self.resource(RT_VERSION, 1))
        strings = version_strings(self.resource(RT_VERSION, 1))
        name, version = product_header()
        for key, expected in [("ProductName", name), ("FileDescription", name), ("FileVersion", version)]:
            with self.subTest(key=key):
                self.assertEqual(expected, strings.get(key))

    def test_product_version_carries_the_image_digest(self):
        strings = version_strings(self.resource(RT_VERSION, 1))
        self.assertEqual(image_version(bench.RAW_IMAGE), strings.get("ProductVersion"))

    def test_chunk_digests_106_are_the_sha256_of_each_chunk_of_the_image(self):
        body = self.resource("DIGEST", 106)
        image = bench.raw_image()
        self.assertEqual(bench.CHUNKS * 32, len(body), "one SHA-256 a chunk")
        for k in range(bench.CHUNKS):
            with self.subTest(chunk=k):
                self.assertEqual(hashlib.sha256(image[k * bench.CHUNK:(k + 1) * bench.CHUNK]).digest(),
                                 body[k * 32:(k + 1) * 32])


class EmbeddedImageTest(unittest.TestCase):
    """The image that the main job checks a floppy against, read from the .exe."""
    program = bench.PROGRAM  # a signed copy in test_vendor

    def test_is_the_image_that_the_build_packed(self):
        self.assertEqual(bench.raw_image(), exeimage.embedded_image(self.program))

    def test_a_program_without_a_sound_image_is_refused(self):
        for variant, message in [("without-image", "no DIM resource 103"), ("damaged-image", "cannot be unpacked")]:
            with self.subTest(variant):
                with self.assertRaises(exeimage.NotACreator) as caught:
                    exeimage.embedded_image(bench.variant(variant))
                self.assertIn(message, str(caught.exception))
        with self.assertRaises(exeimage.NotACreator):
            exeimage.embedded_image(bench.RAW_IMAGE)


class ExecutableTest(unittest.TestCase):
    """The .exe's PE header as objdump reads it."""
    program = bench.PROGRAM  # a signed copy in test_vendor

    @classmethod
    def setUpClass(cls):
        cls.header = subprocess.run(["i686-w64-mingw32-objdump", "-p", cls.program], check=True,
                                    capture_output=True, text=True).stdout

    def test_imports_only_the_four_system_libraries(self):
        imports = sorted(line.split(":", 1)[1].strip().upper() for line in self.header.splitlines()
                         if line.strip().startswith("DLL Name:"))
        # No ADVAPI32: the unpacking links none of Crypto++'s random generators.
        self.assertEqual(["COMCTL32.DLL", "KERNEL32.DLL", "MSVCRT.DLL", "USER32.DLL"], imports)

    def test_subsystem_and_os_version_4_0_for_windows_95(self):
        fields = dict(line.split(None, 1) for line in self.header.splitlines()
                      if line.startswith(("MajorSubsystemVersion", "MinorSubsystemVersion",
                                          "MajorOSystemVersion", "MinorOSystemVersion", "Subsystem")))
        self.assertEqual("4", fields["MajorSubsystemVersion"].strip())
        self.assertEqual("0", fields["MinorSubsystemVersion"].strip())
        self.assertEqual("4", fields["MajorOSystemVersion"].strip())
        self.assertEqual("0", fields["MinorOSystemVersion"].strip())
        self.assertTrue(fields["Subsystem"].startswith("00000002"), "a GUI program")
