"""The read-back of every chunk, one copy at a time and a temporary directory
that cannot be had, on the real program under Wine."""
import os
import re
import time

import bench
from bench import (ALREADY_RUNNING, CANCELLED, CAPTION, CHUNKS, CLOSE, ERROR_DISK_FULL, IDABORT, IDC_ACTION,
                   IDC_PROGRESS, IDIGNORE, IDOK, IDRETRY, MISMATCH, STOP, SUCCESS, TITLE, control, ignored)
from wine_test import WineTestCase

ARI = [IDABORT, IDRETRY, IDIGNORE]
ERROR_INVALID_DRIVE = 15


class VerifyTest(WineTestCase):
    def assertMismatchBox(self, box):
        self.assertErrorBox(box, MISMATCH, ARI)

    def ignore_every_box(self, run, count, text, box=None):
        """Answers count boxes with Ignore, one per chunk, each with text; box:
        one answered before them, which may still be closing."""
        for chunk in range(count):
            box = run.wait_for_box(after=box)
            self.assertEqual(text, box["text"].strip(), "chunk %d" % chunk)
            run.answer(IDIGNORE)

    def test_drive_on_a_file_verifies_every_chunk_and_the_file_equals_the_image(self):
        run = self.start_dialog()
        run.click()
        state = run.wait_for_status(SUCCESS)
        self.assertEqual([], state["boxes"])
        run.click()
        self.assertEqual(0, run.wait_exit())
        self.assertEqual(bench.raw_image(), run.floppy_bytes())

    def test_drive_that_keeps_nothing_shows_the_mismatch_at_chunk_0_and_again_on_retry(self):
        run = self.start_dialog(drive="/dev/zero")
        run.click()
        box = run.wait_for_box()
        self.assertMismatchBox(box)
        self.assertEqual(TITLE, run.state()["dialog"]["title"], "chunk 0 has not passed")
        run.screenshot("verify-mismatch")
        run.answer(IDRETRY)
        again = run.wait_for_box(after=box)
        self.assertMismatchBox(again)
        self.assertEqual(TITLE, run.state()["dialog"]["title"], "Retry wrote chunk 0 again")
        run.answer(IDABORT)
        state = run.wait_for_status(CANCELLED)
        self.assertEqual(STOP, control(state, IDC_ACTION)["text"])
        run.click()
        run.wait_for(lambda s: control(s, IDC_ACTION)["text"] == CLOSE, 10, CLOSE)
        run.click()
        self.assertEqual(0, run.wait_exit())

    def test_drive_that_keeps_nothing_ignored_at_every_box_counts_every_chunk(self):
        run = self.start_dialog(drive="/dev/zero")
        run.click()
        # Every chunk of the image holds data, so none of them passes.
        self.ignore_every_box(run, CHUNKS, MISMATCH)
        state = run.wait_for_status(ignored(CHUNKS))
        self.assertEqual(100, control(state, IDC_PROGRESS)["pos"])
        self.assertEqual(CLOSE, control(state, IDC_ACTION)["text"])
        run.click()
        self.assertEqual(0, run.wait_exit())

    def test_full_drive_shows_45_write_boxes_and_no_verification_box(self):
        run = self.start_dialog(drive="full")
        run.click()
        # An ignored write is not read back: only the disk-full text appears.
        self.ignore_every_box(run, CHUNKS, self.system_text(run, ERROR_DISK_FULL).strip())
        run.wait_for_status(ignored(CHUNKS))
        run.click()
        self.assertEqual(0, run.wait_exit())

    def test_windows_98_mode_writes_and_reads_back_every_chunk_through_vwin32(self):
        run = self.start_dialog(wine_version="win98", debug="+vxd")
        run.click()
        # Wine refuses the level-0 lock with the carry set and AX = 0Fh
        # (invalid drive): the box gives its text, and Ignore goes on unlocked.
        box = run.wait_for_box()
        self.assertErrorBox(box, self.system_text(run, ERROR_INVALID_DRIVE), ARI)
        run.answer(IDIGNORE)
        # Wine carries out neither the write nor the read of 7305h: the read
        # leaves the buffer as it was, with the bytes unlike the written ones,
        # so every chunk's read-back differs.
        self.ignore_every_box(run, CHUNKS, MISMATCH, box)
        run.wait_for_status(ignored(CHUNKS + 1))
        run.click()
        self.assertEqual(0, run.wait_exit())

        trace = run.trace_text()
        disk = re.findall(r"Control 'VWIN32_DIOC_DOS_DRIVEINFO': eax=0x00007305, ebx=0x[0-9a-f]+, "
                          r"ecx=0xffffffff, edx=0x00000001, esi=(0x[0-9a-f]+)", trace)
        self.assertEqual(CHUNKS, disk.count("0x00000001"), "a write a chunk")
        self.assertEqual(CHUNKS, disk.count("0x00000000"), "a read-back a chunk")
        self.assertEqual(2 * CHUNKS, len(disk))
        self.assertEqual(["0x00000001", "0x00000000"] * CHUNKS, disk, "each write followed by its read-back")
        ioctl = re.findall(r"Control 'VWIN32_DIOC_DOS_IOCTL': eax=0x0000440d, ebx=0x00000001, "
                           r"ecx=(0x[0-9a-f]+), edx=0x00000000", trace)
        self.assertEqual(["0x0000084a"], ioctl, "the lock before the chunks; no unlock of a refused lock")
        self.assertEqual(bench.BLANK_BYTE * bench.FLOPPY_BYTES, run.floppy_bytes(), "nothing reached the file")

    def test_second_copy_says_so_and_leaves_the_first_copys_files_alone(self):
        run = self.start_dialog()
        before = {name: open(os.path.join(run.temp, name), "rb").read() for name in run.temp_files()}
        second = bench.Driver(run.env)
        self.addCleanup(second.quit)
        launched = second.launch(bench.windows_path(run.temp), bench.PROGRAM)
        self.assertIn("pid", launched)
        # By time, not by a count of polls: on a loaded machine the second
        # Wine process takes seconds to show its box.
        deadline = time.monotonic() + 30
        state = second.command("state")
        while not state["boxes"] and time.monotonic() < deadline:
            time.sleep(0.05)
            state = second.command("state")
        self.assertTrue(state["boxes"], "the second copy shows a box within 30 s; last state %r" % state)
        box = state["boxes"][0]
        self.assertEqual(ALREADY_RUNNING, box["text"])
        self.assertEqual(TITLE, box["caption"])
        self.assertEqual([IDOK], box["buttons"])
        self.assertTrue(box["icon"])
        self.assertIsNone(state["dialog"], "the second copy shows no dialog")
        second.command("answer %d" % IDOK)
        exited = second.command("wait-exit 20000", timeout=50)
        self.assertEqual({"running": False, "exit": 0}, exited)

        after = {name: open(os.path.join(run.temp, name), "rb").read() for name in run.temp_files()}
        self.assertEqual(before, after, "the first copy's files are untouched")
        run.click()
        run.wait_for_status(SUCCESS)
        run.click()
        self.assertEqual(0, run.wait_exit())
        self.assertEqual(bench.raw_image(), run.floppy_bytes())

    def test_temporary_directory_of_300_characters_creates_nothing_in_the_root(self):
        long_temp = "C:\\" + "t" * 296
        run = self.start_run(temp=long_temp)
        roots = [os.path.join(bench.PREFIX, "drive_c"), "/"]
        for root in roots:
            for name in ("FloppyImage.gzp", "FloppyImage.dim"):
                self.assertFalse(os.path.exists(os.path.join(root, name)), "nothing there before")
        run.launch()
        box = run.wait_for_box()
        self.assertEqual(CAPTION, box["caption"])
        self.assertEqual([IDOK], box["buttons"])
        self.assertNotEqual("", box["text"].strip(), "the system's text")
        run.answer(IDOK)
        self.assertEqual(-1, run.wait_exit())
        for root in roots:
            for name in ("FloppyImage.gzp", "FloppyImage.dim"):
                self.assertFalse(os.path.exists(os.path.join(root, name)), os.path.join(root, name))
