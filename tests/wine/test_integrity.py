"""What the program writes is the image it carries, a temporary folder outside
the ANSI code page, and the end of the Windows session."""
import os
import subprocess

import bench
from bench import CANCELLED, CHANGED_IMAGE, IDC_ACTION, IDOK, STOP, SUCCESS, TITLE
from wine_test import WineTestCase

UNTOUCHED = b"\xF6" * bench.FLOPPY_BYTES


def truncated(image):
    return image[:100000]


def zeroed(image):
    return bytes(len(image))


def grown(image):
    return image + image


def one_byte_changed(image):
    middle = len(image) // 2
    return image[:middle] + bytes([image[middle] ^ 1]) + image[middle + 1:]


class ChangedImageTest(WineTestCase):
    def test_image_changed_after_start_up_is_not_written(self):
        for change in (truncated, zeroed, grown, one_byte_changed):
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
                self.assertEqual([], run.temp_files())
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
