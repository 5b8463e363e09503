"""Start-up on the real program: the dialog, the temporary files and the
failures before it."""
import filecmp
import os
import shutil
import subprocess
import tempfile
import threading

import bench
from bench import (ERROR_PATH_NOT_FOUND, ERROR_RESOURCE_TYPE_NOT_FOUND, IDC_ACTION, IDC_NOTICE, IDC_PROGRESS,
                   IDC_PROMPT, IDC_STATUS, START)
from wine_test import WineTestCase

WS_VISIBLE = 0x10000000
WS_DISABLED = 0x08000000
WS_TABSTOP = 0x00010000
WS_BORDER = 0x00800000
WS_CAPTION = 0x00C00000
WS_SYSMENU = 0x00080000
WS_MINIMIZEBOX = 0x00020000
WS_POPUP = 0x80000000
BS_DEFPUSHBUTTON = 0x1
ES_CENTER, ES_MULTILINE, ES_AUTOHSCROLL, ES_READONLY = 0x1, 0x4, 0x80, 0x800


class StartupTest(WineTestCase):
    def test_normal_start_shows_the_dialog_and_closing_cleans_up(self):
        run = self.start_run()
        run.launch()
        state = run.wait_for_dialog()
        dialog = state["dialog"]
        controls = bench.controls(state)
        self.assertEqual(bench.TITLE, dialog["title"])
        self.assertEqual(bench.WARNING, controls[IDC_STATUS]["text"])
        self.assertEqual(bench.PROMPT, controls[IDC_PROMPT]["text"])
        self.assertTrue(controls[IDC_NOTICE]["text"])
        self.assertEqual(START, controls[IDC_ACTION]["text"])
        self.assertFalse(controls[IDC_PROGRESS]["visible"])
        self.assertTrue(controls[IDC_PROMPT]["visible"])
        self.assertEqual([], state["boxes"])

        style = dialog["style"]
        for bit in (WS_VISIBLE, WS_CAPTION, WS_SYSMENU, WS_MINIMIZEBOX):
            self.assertTrue(style & bit, hex(bit))
        self.assertFalse(style & WS_POPUP)
        self.assertEqual("msctls_progress32", controls[IDC_PROGRESS]["class"])
        self.assertTrue(controls[IDC_ACTION]["style"] & BS_DEFPUSHBUTTON)
        self.assertTrue(controls[IDC_ACTION]["style"] & WS_TABSTOP)
        self.assertTrue(controls[IDC_STATUS]["style"] & WS_DISABLED)
        self.assertEqual(ES_READONLY | ES_AUTOHSCROLL | ES_CENTER,
                         controls[IDC_STATUS]["style"] & (ES_READONLY | ES_AUTOHSCROLL | ES_CENTER | ES_MULTILINE))
        self.assertTrue(controls[IDC_PROMPT]["style"] & ES_MULTILINE)

        self.assertEqual(["FloppyImage.dim", "FloppyImage.gzp"], run.temp_files())
        self.assertTrue(filecmp.cmp(bench.RAW_IMAGE, os.path.join(run.temp, "FloppyImage.dim"), shallow=False))
        self.assertTrue(filecmp.cmp(bench.PACKED_IMAGE, os.path.join(run.temp, "FloppyImage.gzp"), shallow=False))
        run.screenshot("startup-idle")

        run.close_box()
        self.assertEqual(0, run.wait_exit())
        self.assertEqual([], run.temp_files())

    def test_program_without_its_image_shows_the_system_text_and_exits_minus_one(self):
        program = bench.variant("without-image")
        run = self.start_run(program=program)
        run.launch()
        box = run.wait_for_box()
        self.assertErrorBox(box, self.system_text(run, ERROR_RESOURCE_TYPE_NOT_FOUND), [bench.IDOK])
        self.assertIsNone(run.state()["dialog"])
        run.answer(bench.IDOK)
        self.assertEqual(-1, run.wait_exit())
        self.assertEqual([], run.temp_files())

    def test_damaged_image_shows_the_unpacking_text_and_exits_one(self):
        program = bench.variant("damaged-image")
        run = self.start_run(program=program)
        run.launch()
        box = run.wait_for_box()
        self.assertErrorBox(box, bench.UNPACK_FAILED, [bench.IDOK])
        self.assertIsNone(run.state()["dialog"])
        run.answer(bench.IDOK)
        self.assertEqual(1, run.wait_exit())
        self.assertEqual([], run.temp_files(), "a failed unpacking leaves nothing behind")

    def test_unusable_temporary_directory_shows_the_system_text_and_exits_minus_one(self):
        missing = os.path.join(bench.WINE_DIR, "runs", "no-such-directory")
        run = self.start_run(temp=missing)
        run.launch()
        box = run.wait_for_box()
        self.assertErrorBox(box, self.system_text(run, ERROR_PATH_NOT_FOUND), [bench.IDOK])
        run.answer(bench.IDOK)
        self.assertEqual(-1, run.wait_exit())
        self.assertFalse(os.path.exists(missing))

    def test_windows_98_mode_unpacks_and_reports_a_damaged_image(self):
        # The unpacking and its exception path on the Windows 95 family's
        # version of the system.
        run = self.start_run(wine_version="win98")
        run.launch()
        run.wait_for_dialog()
        self.assertTrue(filecmp.cmp(bench.RAW_IMAGE, os.path.join(run.temp, "FloppyImage.dim"), shallow=False))
        run.close_box()
        self.assertEqual(0, run.wait_exit())

        run = self.start_run(program=bench.variant("damaged-image"), wine_version="win98")
        run.launch()
        self.assertErrorBox(run.wait_for_box(), bench.UNPACK_FAILED, [bench.IDOK])
        self.assertIsNone(run.state()["dialog"])
        run.answer(bench.IDOK)
        self.assertEqual(1, run.wait_exit())


class BootTest(WineTestCase):
    def test_built_image_boots_and_prints_the_banner(self):
        copy = os.path.join(bench.WINE_DIR, "boot-check.img")
        os.makedirs(bench.WINE_DIR, exist_ok=True)
        with open(bench.RAW_IMAGE, "rb") as source, open(copy, "wb") as out:
            out.write(source.read())
        self.assertIn(bench.BANNER, bench.boot_serial_output(copy))


class PlantedNamesTest(WineTestCase):
    """The two names in the temporary folder may be taken before the program
    starts; it writes and deletes only files it made itself."""
    OTHER = b"another program's file"

    def plant(self, run, kind, name):
        target = os.path.join(run.work, "other-file")
        with open(target, "wb") as f:
            f.write(self.OTHER)
        (os.symlink if kind == "symbolic link" else os.link)(target, os.path.join(run.temp, name))
        return target

    def test_a_name_taken_by_a_link_is_refused_and_the_other_file_kept(self):
        for kind in ("symbolic link", "hard link"):
            for name in ("FloppyImage.gzp", "FloppyImage.dim"):
                with self.subTest(kind=kind, name=name):
                    run = self.start_run()
                    target = self.plant(run, kind, name)
                    run.launch()
                    box = run.wait_for_box()
                    self.assertIn(name + " is in the way", box["text"])
                    run.answer(bench.IDOK)
                    self.assertEqual(-1, run.wait_exit())
                    with open(target, "rb") as f:
                        self.assertEqual(self.OTHER, f.read(), "the other file untouched")
                    self.assertEqual([name], os.listdir(run.temp), "the planted name left, nothing of ours")
                    run.finish()

    def test_a_read_only_leftover_is_replaced_and_removed_at_close(self):
        run = self.start_run()
        leftover = os.path.join(run.temp, "FloppyImage.dim")
        with open(leftover, "wb") as f:
            f.write(b"left by an earlier run")
        os.chmod(leftover, 0o444)
        run.launch()
        run.wait_for_dialog()
        with open(leftover, "rb") as f:
            self.assertEqual(bench.raw_image(), f.read(), "the image in place of the leftover")
        run.close_box()
        self.assertEqual(0, run.wait_exit())
        self.assertEqual([], os.listdir(run.temp), "both files removed at close")


class FloppyDriveStartTest(WineTestCase):
    """Drive A: is what the program writes: it neither runs from there nor
    unpacks there."""

    def test_program_or_temporary_directory_on_drive_a_is_refused_before_unpacking(self):
        for where, text in (("program", bench.RUNS_FROM_FLOPPY), ("temporary directory", bench.TEMP_ON_FLOPPY)):
            with self.subTest(where):
                run = self.start_run()
                # The floppy's files: drive A: as a folder that holds the program.
                floppy = os.path.join(run.work, "floppy-files")
                os.makedirs(floppy)
                shutil.copy(bench.PROGRAM, floppy)
                os.symlink(floppy, os.path.join(bench.PREFIX, "dosdevices", "a:"))
                if where == "program":
                    run.program = "A:\\QuorvelFloppyCreator.exe"
                else:
                    run.temp = "A:\\"
                run.launch()
                box = run.wait_for_box()
                self.assertErrorBox(box, text, [bench.IDOK])
                run.answer(bench.IDOK)
                self.assertEqual(-1, run.wait_exit())
                self.assertEqual(["QuorvelFloppyCreator.exe"], os.listdir(floppy), "nothing unpacked on A:")
                if where == "program":
                    self.assertEqual([], os.listdir(run.temp), "nothing unpacked at all")
                run.finish()  # which takes drive A: away, its folder too

    def map_floppy_folder(self, run, letters):
        """Drive A:'s files as a folder, reached through each of letters,
        until the run's end."""
        floppy = os.path.join(run.work, "floppy-files")
        os.makedirs(os.path.join(floppy, "t"))
        shutil.copy(bench.PROGRAM, floppy)
        for letter in letters:
            self.map_letter(letter, floppy)
        return floppy

    def map_letter(self, letter, folder):
        link = os.path.join(bench.PREFIX, "dosdevices", letter + ":")
        os.symlink(folder, link)
        self.links.append(link)

    def setUp(self):
        super().setUp()
        self.links = []
        self.addCleanup(self.remove_links)

    def remove_links(self):
        # The run's end takes drive A: away itself.
        while self.links:
            link = self.links.pop()
            if os.path.lexists(link):
                os.remove(link)

    def test_another_name_of_drive_a_is_refused_before_unpacking(self):
        cases = (("\\\\?\\A:\\t", None, bench.TEMP_ON_FLOPPY),
                 ("\\\\.\\A:\\t", None, bench.TEMP_ON_FLOPPY),
                 ("B:\\t", None, bench.TEMP_ON_FLOPPY),
                 ("\\\\?\\B:\\t", None, bench.TEMP_ON_FLOPPY),
                 (None, "B:\\QuorvelFloppyCreator.exe", bench.RUNS_FROM_FLOPPY))
        for temp, program, text in cases:
            with self.subTest(temp=temp, program=program):
                run = self.start_run()
                floppy = self.map_floppy_folder(run, "ab")
                if temp:
                    run.temp = temp
                if program:
                    run.program = program
                run.launch()
                box = run.wait_for_box()
                self.assertErrorBox(box, text, [bench.IDOK])
                run.answer(bench.IDOK)
                self.assertEqual(-1, run.wait_exit())
                self.assertEqual([], os.listdir(os.path.join(floppy, "t")), "nothing unpacked on A:")
                run.finish()
                self.remove_links()

    def test_a_letter_for_another_volume_starts(self):
        # Wine's volume is the Unix file system: A:'s folder on another one.
        shm = "/dev/shm"
        if not os.path.isdir(shm) or os.stat(shm).st_dev == os.stat(bench.WINE_DIR).st_dev:
            self.skipTest("no second file system at " + shm)
        run = self.start_run()
        floppy = tempfile.mkdtemp(dir=shm)
        self.addCleanup(shutil.rmtree, floppy)
        self.map_letter("a", floppy)
        other = os.path.join(run.work, "other-disk")
        os.makedirs(os.path.join(other, "t"))
        self.map_letter("b", other)
        run.temp = "B:\\t"
        run.launch()
        run.wait_for_dialog()
        self.assertEqual(["FloppyImage.dim", "FloppyImage.gzp"], sorted(os.listdir(os.path.join(other, "t"))))
        run.close_box()
        self.assertEqual(0, run.wait_exit())
        self.assertEqual([], os.listdir(os.path.join(other, "t")))


class TempFileIdentityTest(WineTestCase):
    """At CLOSE the program deletes only the files it made: known by their
    volume, file number and creation time, and deleted through the handle
    that was checked."""
    OTHER = b"a file outside the temporary folder"

    def test_a_users_file_made_on_the_old_inode_is_kept_at_close(self):
        run = self.start_run()
        run.launch()
        run.wait_for_dialog()
        path = os.path.join(run.temp, "FloppyImage.gzp")
        inode = os.stat(path).st_ino
        os.remove(path)
        with open(path, "wb") as f:
            f.write(b"the user's own file")
        # On ext4 the new file has the old inode at once, and so the program's
        # file number; another file system makes the case only easier.
        reused = os.stat(path).st_ino == inode
        run.close_box()
        self.assertEqual(0, run.wait_exit())
        self.assertEqual(["FloppyImage.gzp"], run.temp_files(),
                         "the user's file kept, the image removed (old inode again: %s)" % reused)
        with open(path, "rb") as f:
            self.assertEqual(b"the user's own file", f.read())

    def test_a_name_swapped_for_a_link_at_close_never_costs_the_outside_file(self):
        for attempt in range(20):
            with self.subTest(attempt=attempt):
                run = self.start_run()
                outside = os.path.join(run.work, "outside")
                with open(outside, "wb") as f:
                    f.write(self.OTHER)
                run.launch()
                run.wait_for_dialog()
                name = os.path.join(run.temp, "FloppyImage.gzp")
                hidden = os.path.join(run.work, "hidden")
                stop = threading.Event()

                def swap():
                    # The program's file away, a link to the outside file
                    # in its place, and back, as fast as it goes.
                    while not stop.is_set():
                        try:
                            os.rename(name, hidden)
                        except OSError:
                            continue
                        os.symlink(outside, name)
                        os.unlink(name)
                        os.rename(hidden, name)

                racer = threading.Thread(target=swap)
                racer.start()
                try:
                    run.close_box()
                    self.assertEqual(0, run.wait_exit())
                finally:
                    stop.set()
                    racer.join()
                with open(outside, "rb") as f:
                    self.assertEqual(self.OTHER, f.read(), "the outside file untouched")
                self.assertFalse(os.path.islink(name), "no link left")
                run.finish()


class DeleteThroughHandleTest(WineTestCase):
    """What Wine deletes when a file marked for deletion through its handle
    has had its name swapped for a link before the handle is closed."""
    CHECK = os.path.join(bench.WINDOWS_BUILD, "tests", "wine", "qvdeletecheck.exe")

    def test_a_marked_file_whose_name_was_swapped_for_a_link(self):
        for mode in ("disposition", "close-flag"):
            with self.subTest(mode):
                run = self.start_run()
                own = os.path.join(run.temp, "FloppyImage.gzp")
                moved = os.path.join(run.work, "moved")
                outside = os.path.join(run.work, "outside")
                for path, text in ((own, b"the program's file"), (outside, b"outside")):
                    with open(path, "wb") as f:
                        f.write(text)
                check = subprocess.Popen(["wine", self.CHECK, mode, bench.windows_path(own)], env=run.env,
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                self.assertEqual("marked", check.stdout.readline().strip())
                os.rename(own, moved)
                os.symlink(outside, own)
                check.stdin.write("\n")
                check.stdin.flush()
                self.assertEqual("closed", check.stdout.readline().strip())
                self.assertEqual(0, check.wait(timeout=60))
                # Wine unlinks the name only if it still leads to the marked
                # file's inode: the link, which leads elsewhere, stays, and so
                # do the outside file and the marked file under its new name.
                self.assertTrue(os.path.exists(outside), "the link's target is kept")
                self.assertTrue(os.path.islink(own), "the link is left")
                self.assertTrue(os.path.exists(moved), "the marked file, moved away, is not deleted")
                run.finish()
