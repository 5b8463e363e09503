"""What the program writes is the image it carries, its SHA-256 by each path
of the Crypto++ it links, a temporary folder outside the ANSI code page, and
the end of the Windows session."""
import hashlib
import os
import subprocess
import zlib

import bench
from bench import CANCELLED, CHANGED_IMAGE, IDC_ACTION, IDOK, STOP, SUCCESS, TITLE
from wine_test import WineTestCase

UNTOUCHED = bench.BLANK_BYTE * bench.FLOPPY_BYTES


def truncated(image):
    return image[:100000]


def zeroed(image):
    return bytes(len(image))


def grown(image):
    return image + image


def one_byte_changed(image):
    middle = len(image) // 2
    return image[:middle] + bytes([image[middle] ^ 1]) + image[middle + 1:]


# CRC-32, reflected, as gzip keeps it: a table for forging one.
CRC_TABLE = [0] * 256
for n in range(256):
    c = n
    for _ in range(8):
        c = (c >> 1) ^ 0xEDB88320 if c & 1 else c >> 1
    CRC_TABLE[n] = c
CRC_TOP = {entry >> 24: index for index, entry in enumerate(CRC_TABLE)}


def crc_forged(image):
    """A byte changed in the middle and the last four bytes chosen so that
    length and CRC-32 stay those of the image."""
    middle = len(image) // 2
    changed = image[:middle] + bytes([image[middle] ^ 1]) + image[middle + 1:-4]
    state = zlib.crc32(changed) ^ 0xFFFFFFFF
    target = zlib.crc32(image) ^ 0xFFFFFFFF
    indices = []
    for _ in range(4):
        indices.append(CRC_TOP[target >> 24])
        target = ((target ^ CRC_TABLE[indices[-1]]) << 8) & 0xFFFFFFFF
    tail = bytearray()
    for index in reversed(indices):
        tail.append((state ^ index) & 0xFF)
        state = (state >> 8) ^ CRC_TABLE[index]
    forged = changed + bytes(tail)
    assert zlib.crc32(forged) == zlib.crc32(image) and len(forged) == len(image)
    return forged


class ChangedImageTest(WineTestCase):
    def test_image_changed_after_start_up_is_not_written(self):
        for change in (truncated, zeroed, grown, one_byte_changed, crc_forged):
            with self.subTest(change.__name__):
                run = self.start_run()
                run.launch()
                run.wait_for_dialog()
                path = os.path.join(run.temp, "FloppyImage.dim")
                with open(path, "rb") as f:
                    changed = change(f.read())
                with open(path, "wb") as f:
                    f.write(changed)

                run.click()
                box = run.wait_for_box()
                self.assertErrorBox(box, CHANGED_IMAGE, [IDOK])
                run.answer(IDOK)
                state = run.wait_for_status(CANCELLED, timeout=10)
                self.assertEqual(TITLE, state["dialog"]["title"])
                self.assertEqual(STOP, bench.control(state, IDC_ACTION)["text"])
                self.assertEqual(UNTOUCHED, run.floppy_bytes(), "no chunk written")

                run.click()  # STOP, then CLOSE
                run.click()
                self.assertEqual(0, run.wait_exit())
                # Wine gives the last write's time as the creation time: a
                # file written after start-up is no longer provably the
                # program's, and is left where it was, as it was.
                self.assertEqual(["FloppyImage.dim"], run.temp_files())
                with open(path, "rb") as f:
                    self.assertEqual(changed, f.read())
                run.finish()


class OutsideCodePageTest(WineTestCase):
    def test_cyrillic_temporary_folder_starts_and_copies(self):
        # Wine's ANSI code page here is 1252: GetTempPathA turns these
        # letters into '?', and the program goes through the short form.
        self.starts_and_copies_in("\u041a\u0430\u0442\u044f-temp")

    def test_best_fit_temporary_folder_starts_and_copies(self):
        # In code page 1252 GetTempPathA gives U+0141 as 'L' by best fit: no
        # '?', but the name of a folder that does not exist.
        self.starts_and_copies_in("\u0141ukasz-temp")

    def starts_and_copies_in(self, folder):
        temp = os.path.join(bench.WINE_DIR, "runs", folder)
        os.makedirs(temp, exist_ok=True)
        for name in os.listdir(temp):
            os.remove(os.path.join(temp, name))
        run = self.start_run(temp=temp)
        run.launch()
        state = run.wait_for_dialog()
        self.assertEqual([], state["boxes"])
        self.assertEqual(["FloppyImage.dim", "FloppyImage.gzp"], run.temp_files())

        run.click()
        run.wait_for_status(SUCCESS)
        self.assertEqual(bench.raw_image(), run.floppy_bytes())
        run.click()
        self.assertEqual(0, run.wait_exit())
        self.assertEqual([], run.temp_files())


class EndSessionTest(WineTestCase):
    def end_session(self, run):
        return subprocess.run(["wine", "wineboot", "--end-session"], env=run.env, timeout=60,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode

    def test_end_of_the_session_during_a_copy_is_refused(self):
        run = self.start_dialog()
        run.click()
        frozen = run.watch(60000, freeze_at=20)
        self.assertEqual("frozen", frozen["reason"], frozen)

        self.end_session(run)

        if not run.running():
            self.fail("the program was ended during the copy: if it answered FALSE, Wine ended it "
                      "regardless, and the native session test carries the proof of the refusal")
        self.assertEqual(["FloppyImage.dim", "FloppyImage.gzp"], run.temp_files())
        run.thaw()
        run.wait_for_status(SUCCESS)
        self.assertEqual(bench.raw_image(), run.floppy_bytes())
        run.click()
        self.assertEqual(0, run.wait_exit())
        self.assertEqual([], run.temp_files())

    def test_end_of_the_session_while_idle_removes_both_files(self):
        run = self.start_dialog()
        self.assertEqual(["FloppyImage.dim", "FloppyImage.gzp"], run.temp_files())

        self.end_session(run)

        run.wait_exit()
        self.assertEqual([], run.temp_files())


def host_has_sse2_and_xsave():
    with open("/proc/cpuinfo") as f:
        flags = next((line.split(":", 1)[1].split() for line in f if line.startswith("flags")), [])
    return "sse2" in flags and "xsave" in flags


class HashPathsTest(WineTestCase):
    """The check's SHA-256 by the path that the program's Crypto++ picks under
    Wine and by the C++ one, which Windows 95 and every system without XSAVE
    take: each chunk's digest as Python's."""
    CHECK = os.path.join(bench.WINDOWS_BUILD, "tests", "wine", "qvhashcheck.exe")

    def test_each_path_gives_each_chunks_digest(self):
        image = bench.raw_image()
        # The image, one with a short last chunk, and one byte.
        for name, data in (("image", image), ("short last chunk", image[:100001]), ("one byte", image[:1])):
            with self.subTest(name):
                run = self.start_run()
                path = os.path.join(run.work, "hashed")
                with open(path, "wb") as f:
                    f.write(data)
                out = subprocess.run(["wine", self.CHECK, bench.windows_path(path)], env=run.env, timeout=120,
                                     stdout=subprocess.PIPE, text=True, check=True).stdout.split("\n")
                expected = [hashlib.sha256(data[offset:offset + bench.CHUNK]).hexdigest()
                            for offset in range(0, len(data), bench.CHUNK)]
                picked, plain = out[0].split(), out[1].split()
                self.assertEqual("SSE2" if host_has_sse2_and_xsave() else "C++", picked[0],
                                 "the assembler where the processor has SSE2 and the system XSAVE")
                self.assertEqual(expected, picked[1:], "the digests by the path picked")
                self.assertEqual("C++", plain[0], "the second pass by the C++ path")
                self.assertEqual(expected, plain[1:], "the digests by the C++ path")
                run.finish()
