"""The whole program under Wine, worked from outside as a user would."""
import os
import time

import bench
from bench import (CANCELLED, CHUNK, CHUNKS, CLOSE, ERROR_DISK_FULL, ERROR_FILE_NOT_FOUND, ERROR_SHARING_VIOLATION,
                   IDABORT, IDC_ACTION, IDC_PROGRESS, IDC_PROMPT, IDC_STATUS, IDIGNORE, IDOK, IDRETRY, PERCENTS,
                   START, STOP, SUCCESS, TITLE, VK_ESCAPE, VK_RETURN, WRITING, control, ignored)
from wine_test import WineTestCase


class CopyTest(WineTestCase):
    def controls(self, run):
        return bench.controls(run.state())

    def assertFinished(self, run, status=SUCCESS):
        state = run.wait_for_status(status)
        controls = bench.controls(state)
        self.assertEqual(100, controls[IDC_PROGRESS]["pos"])
        self.assertEqual(CLOSE, controls[IDC_ACTION]["text"])
        self.assertEqual(TITLE, run.wait_for(lambda s: s["dialog"]["title"] == TITLE, 10, "title")["dialog"]["title"])

    def assertWholeChunksFromTheStart(self, run):
        floppy, image = run.floppy_bytes(), bench.raw_image()
        chunks = 0
        while chunks < CHUNKS and floppy[chunks * CHUNK:(chunks + 1) * CHUNK] == image[chunks * CHUNK:(chunks + 1) * CHUNK]:
            chunks += 1
        self.assertEqual(b"\xF6" * (len(floppy) - chunks * CHUNK), floppy[chunks * CHUNK:],
                         "nothing after the chunks written")
        return chunks

    def test_typical_run_writes_the_image_that_then_boots(self):
        run = self.start_dialog()
        run.click()
        first = run.watch(60000, freeze_at=40)
        self.assertEqual("frozen", first["reason"], first)
        state = run.state()
        dialog, controls = state["dialog"], bench.controls(state)
        self.assertEqual(STOP, controls[IDC_ACTION]["text"])
        self.assertEqual(WRITING, controls[IDC_STATUS]["text"])
        self.assertFalse(controls[IDC_PROMPT]["visible"])
        self.assertTrue(controls[IDC_PROGRESS]["visible"])
        self.assertEqual([0, 100], controls[IDC_PROGRESS]["range"])
        self.assertTrue(dialog["title"].endswith("% completed"))
        self.assertTrue(0 < controls[IDC_PROGRESS]["pos"] < 100)
        run.screenshot("copy-writing")
        run.thaw()
        rest = run.watch(60000)
        self.assertEqual("status", rest["reason"], rest)

        titles = [t for t in first["titles"] + rest["titles"] if t.endswith("% completed")]
        seen = [int(t.split("%")[0]) for t in titles]
        seen = [p for i, p in enumerate(seen) if i == 0 or seen[i - 1] != p]
        self.assertEqual(sorted(set(seen)), seen, "the title only rises")
        self.assertTrue(set(seen) <= set(PERCENTS), seen)
        self.assertNotIn(100, seen)
        self.assertGreaterEqual(len(seen), 20, seen)

        self.assertFinished(run)
        run.screenshot("copy-finished")
        self.assertEqual(["FloppyImage.dim", "FloppyImage.gzp"], run.temp_files())
        run.click()
        self.assertEqual(0, run.wait_exit())
        self.assertEqual([], run.temp_files())
        self.assertEqual(bench.raw_image(), run.floppy_bytes())
        self.assertIn(bench.BANNER, bench.boot_serial_output(run.floppy))

    def test_end_of_the_session_during_a_copy_stops_the_writer_then_removes_both_files(self):
        run = self.start_dialog()
        run.click()
        self.assertEqual("frozen", run.watch(60000, freeze_at=20)["reason"])
        run.thaw()
        ended = run.driver.command("end-session")
        self.assertIn("milliseconds", ended, ended)
        # A writer stuck in sending its news would hold the wait to its end
        # at 4 s; served, it ends after the chunk in progress.
        self.assertLess(ended["milliseconds"], 3000, "the writer's news was not served while the dialog waited")
        self.assertEqual([], run.temp_files())
        self.assertEqual(CANCELLED, self.controls(run)[IDC_STATUS]["text"])
        self.assertLess(self.assertWholeChunksFromTheStart(run), CHUNKS)

    def test_escape_does_nothing_and_enter_presses_the_button(self):
        run = self.start_dialog()
        run.key(VK_ESCAPE)
        time.sleep(0.5)
        self.assertEqual(START, self.controls(run)[IDC_ACTION]["text"])
        run.key(VK_RETURN)
        self.assertEqual("frozen", run.watch(60000, freeze_at=20)["reason"])
        run.key(VK_ESCAPE)
        time.sleep(0.5)
        self.assertEqual(STOP, self.controls(run)[IDC_ACTION]["text"])
        run.thaw()
        self.assertFinished(run)
        run.key(VK_ESCAPE)
        time.sleep(0.5)
        self.assertTrue(run.running())
        self.assertIsNotNone(run.state()["dialog"])
        run.key(VK_RETURN)
        self.assertEqual(0, run.wait_exit())

    def test_close_box_does_nothing_during_the_copy_and_ends_the_dialog_after_it(self):
        run = self.start_dialog()
        run.click()
        self.assertEqual("frozen", run.watch(60000, freeze_at=10)["reason"])
        run.close_box()
        time.sleep(0.5)
        self.assertIsNotNone(run.state()["dialog"], "the close box does nothing while writing")
        run.thaw()
        self.assertFinished(run)
        run.close_box()
        self.assertEqual(0, run.wait_exit())
        self.assertEqual(bench.raw_image(), run.floppy_bytes())

    def test_stop_during_the_copy_keeps_whole_chunks_and_close_then_cleans_up(self):
        run = self.start_dialog()
        run.click()
        self.assertEqual("frozen", run.watch(60000, freeze_at=30)["reason"])
        run.click()
        state = run.wait_for_button(CLOSE)
        self.assertEqual(WRITING, control(state, IDC_STATUS)["text"], "the status waits for the chunk")
        run.thaw()
        state = run.wait_for_status(CANCELLED)
        self.assertEqual(TITLE, run.wait_for(lambda s: s["dialog"]["title"] == TITLE, 10, "title")["dialog"]["title"])
        bar = control(state, IDC_PROGRESS)["pos"]
        self.assertIn(bar, PERCENTS)
        chunks = self.assertWholeChunksFromTheStart(run)
        self.assertEqual(PERCENTS.index(bar) + 1, chunks, "the chunk in progress is still written")
        self.assertLess(chunks, CHUNKS)
        run.click()
        self.assertEqual(0, run.wait_exit())
        self.assertEqual([], run.temp_files())

    def test_close_box_after_stop_ends_the_dialog(self):
        run = self.start_dialog()
        run.click()
        self.assertEqual("frozen", run.watch(60000, freeze_at=10)["reason"])
        run.click()
        run.wait_for_button(CLOSE)
        run.thaw()
        run.wait_for_status(CANCELLED)
        run.close_box()
        self.assertEqual(0, run.wait_exit())
        self.assertEqual([], run.temp_files())

    def test_missing_drive_then_retry_uses_the_drive_that_appeared(self):
        run = self.start_dialog(drive="missing")
        run.click()
        box = run.wait_for_box()
        self.assertErrorBox(box, self.system_text(run, ERROR_FILE_NOT_FOUND), [IDABORT, IDRETRY, IDIGNORE])
        run.screenshot("drive-missing")
        self.assertTrue(run.state()["dialog"]["enabled"], "the dialog stays usable under the box")
        run.insert_floppy()
        run.answer(IDRETRY)
        self.assertFinished(run)
        self.assertEqual(bench.raw_image(), run.floppy_bytes())
        run.click()
        self.assertEqual(0, run.wait_exit())

    def test_missing_drive_abort_leaves_stop_then_close(self):
        run = self.start_dialog(drive="missing")
        run.click()
        run.wait_for_box()
        run.answer(IDABORT)
        state = run.wait_for_status(CANCELLED, timeout=10)
        self.assertEqual(TITLE, state["dialog"]["title"])
        self.assertEqual(STOP, control(state, IDC_ACTION)["text"])
        run.click()
        run.wait_for_button(CLOSE)
        run.click()
        self.assertEqual(0, run.wait_exit())
        self.assertEqual([], run.temp_files())

    def test_full_disk_abort_cancels_with_the_button_still_at_stop(self):
        run = self.start_dialog(drive="full")
        run.click()
        box = run.wait_for_box()
        self.assertErrorBox(box, self.system_text(run, ERROR_DISK_FULL), [IDABORT, IDRETRY, IDIGNORE])
        run.answer(IDABORT)
        state = run.wait_for_status(CANCELLED)
        self.assertEqual(STOP, control(state, IDC_ACTION)["text"])
        run.click()
        run.wait_for_button(CLOSE)
        run.click()
        self.assertEqual(0, run.wait_exit())

    def test_escape_or_alt_f4_on_a_box_cancels_the_copy(self):
        for leave in ("escape_the_box", "close_the_box"):
            with self.subTest(leave):
                run = self.start_dialog(drive="full")
                run.click()
                run.wait_for_box()
                getattr(run, leave)()
                state = run.wait_for_status(CANCELLED)
                self.assertEqual(STOP, control(state, IDC_ACTION)["text"], "as after Abort")
                self.assertEqual([], run.state()["boxes"], "no further box")
                run.click()
                run.wait_for_button(CLOSE)
                run.click()
                self.assertEqual(0, run.wait_exit())
                run.finish()

    def test_full_disk_ignored_at_every_box_is_not_reported_as_success(self):
        run = self.start_dialog(drive="full")
        run.click()
        for chunk in range(CHUNKS):
            box = run.wait_for_box()
            self.assertEqual(self.system_text(run, ERROR_DISK_FULL).strip(), box["text"].strip(), chunk)
            run.answer(IDIGNORE)
            # The ignored chunk counts as written: its percent shows before the next box.
            title = "%d%% completed" % PERCENTS[chunk]
            run.wait_for(lambda s: s["dialog"]["title"] in (title, TITLE), 10, "chunk %d to pass" % chunk)
        self.assertFinished(run, ignored(CHUNKS))
        run.click()
        self.assertEqual(0, run.wait_exit())

    def test_stop_while_the_drive_box_is_open_then_retry_writes_nothing(self):
        run = self.start_dialog(drive="missing")
        run.click()
        run.wait_for_box()
        run.click()
        run.wait_for_button(CLOSE)
        run.insert_floppy()
        run.answer(IDRETRY)
        run.wait_for_status(CANCELLED)
        self.assertEqual(0, self.assertWholeChunksFromTheStart(run))
        run.click()
        self.assertEqual(0, run.wait_exit())

    def test_image_held_open_at_start_gives_one_ok_box(self):
        run = self.start_dialog()
        self.assertTrue(run.hold(os.path.join(run.temp, "FloppyImage.dim")).get("ok"))
        run.click()
        box = run.wait_for_box()
        self.assertErrorBox(box, self.system_text(run, ERROR_SHARING_VIOLATION), [IDOK])
        run.answer(IDOK)
        run.wait_for_status(CANCELLED, timeout=10)
        time.sleep(0.5)
        state = run.state()
        self.assertEqual([], state["boxes"], "only one box")
        controls = bench.controls(state)
        self.assertEqual(STOP, controls[IDC_ACTION]["text"])
        self.assertEqual(CANCELLED, controls[IDC_STATUS]["text"])
        self.assertEqual(TITLE, state["dialog"]["title"])
        run.release()
        run.click()
        run.wait_for_button(CLOSE)
        run.click()
        self.assertEqual(0, run.wait_exit())
        self.assertEqual([], run.temp_files())

    def test_close_after_stop_while_the_writer_waits_in_a_box(self):
        run = self.start_dialog(drive="missing")
        run.click()
        run.wait_for_box()
        run.click()
        run.wait_for_button(CLOSE)
        run.click()
        run.wait_for(lambda s: s["dialog"] is None, 10, "the dialog to close")
        time.sleep(1)
        self.assertTrue(run.running(), "the process waits for the writer")
        self.assertEqual(["FloppyImage.dim", "FloppyImage.gzp"], run.temp_files())
        self.assertEqual(1, len(run.state()["boxes"]))
        run.insert_floppy()
        run.answer(IDRETRY)
        self.assertEqual(0, run.wait_exit())
        self.assertEqual([], run.temp_files())
        self.assertEqual(0, self.assertWholeChunksFromTheStart(run))
