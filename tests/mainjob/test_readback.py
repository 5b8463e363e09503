"""The main job's own check: where a floppy first differs from the image, and
whether the program wrote to a file at all."""
import os
import sys
import tempfile
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.path[:0] = [os.path.join(TOOLS, "mainjob"), TOOLS, os.path.join(TOOLS, "bench")]
import readback  # noqa: E402
from product import CHUNK, FLOPPY_BYTES  # noqa: E402


class ReadBackTest(unittest.TestCase):
    def test_the_first_difference_is_named_by_byte_chunk_and_sector(self):
        image = bytes(range(256)) * (FLOPPY_BYTES // 256)
        cases = [
            ("equal", None, "equals the embedded image"),
            ("the first byte", 0, "at byte 1 (offset 0: chunk 0 of 45, sector 0)"),
            ("the last byte of chunk 0", CHUNK - 1, "at byte 32768 (offset 32767: chunk 0 of 45, sector 63)"),
            ("the first byte of chunk 1", CHUNK, "at byte 32769 (offset 32768: chunk 1 of 45, sector 64)"),
            ("the last byte", FLOPPY_BYTES - 1, "at byte 1474560 (offset 1474559: chunk 44 of 45, sector 2879)"),
        ]
        for name, offset, expected in cases:
            with self.subTest(name):
                floppy = bytearray(image)
                if offset is not None:
                    floppy[offset] ^= 0xFF
                found = readback.first_difference(bytes(floppy), image)
                self.assertEqual(offset, found)
                self.assertIn(expected, readback.verdict("/dev/sdz", found))

    def test_a_file_the_program_did_not_write_to_is_not_written(self):
        with tempfile.NamedTemporaryFile() as f:
            f.write(b"\xF6" * FLOPPY_BYTES)
            f.flush()
            os.utime(f.name, ns=(10**18, 10**18))  # long before the run
            written = readback.Written(f.name, None)
            self.assertFalse(written.written(), "opened and read, nothing written")
            with open(f.name, "r+b") as again:
                again.read(CHUNK)
            self.assertFalse(written.written(), "read only")
            with open(f.name, "r+b") as again:
                again.write(b"\xF6" * CHUNK)
            self.assertTrue(written.written(), "the same bytes written again are written")


if __name__ == "__main__":
    unittest.main()
