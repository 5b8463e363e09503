"""The real program on the simulated floppy drive: faults sector by sector."""
import os

import bench
from bench import (CANCELLED, CHANGED_IMAGE, CHUNK, CHUNKS, CLOSE, ERROR_ACCESS_DENIED, ERROR_NOT_READY, IDABORT,
                   IDC_ACTION, IDC_STATUS, IDIGNORE, IDOK, IDRETRY, MISMATCH, PERCENTS, STOP, SUCCESS, TITLE,
                   WRITING, control)
from wine_test import WineTestCase

ARI = [IDABORT, IDRETRY, IDIGNORE]


def sector_in_chunk(chunk, at=10):
    return chunk * 64 + at



class SimulatedDriveTest(WineTestCase):
    def start_on_simulated_drive(self, **config):
        missing = bench.simulator_missing()
        if missing:
            self.skipTest("the simulated drive cannot run here: " + missing)
        name = self.id().split(".")[-1]
        drive = bench.SimulatedDrive(os.path.join(bench.WINE_DIR, "simulated", name), **config)
        self.addCleanup(drive.stop)  # after the run's own clean-up, which ends Wine's hold on the file
        run = self.start_run(drive=drive.path)
        run.launch()
        run.wait_for_dialog()
        return run, drive

    def title(self, run):
        return run.state()["dialog"]["title"]

    def finish_with(self, run, status):
        run.wait_for_status(status)
        run.click()
        self.assertEqual(0, run.wait_exit())

    def assertOnlyChunkDiffers(self, drive, chunk):
        floppy, image = drive.contents(), bench.raw_image()
        for k in range(CHUNKS):
            same = floppy[k * CHUNK:(k + 1) * CHUNK] == image[k * CHUNK:(k + 1) * CHUNK]
            self.assertEqual(k != chunk, same, "chunk %d" % k)

    def test_bad_sector_on_write_then_retry_while_bad_then_retry_once_healed(self):
        run, drive = self.start_on_simulated_drive(bad_writes={sector_in_chunk(5): -1})
        run.click()
        box = run.wait_for_box()
        self.assertErrorBox(box, self.system_text(run, ERROR_NOT_READY), ARI)
        self.assertEqual("%d%% completed" % PERCENTS[4], self.title(run), "chunks 0 to 4 passed")
        run.answer(IDRETRY)
        again = run.wait_for_box(after=box)
        self.assertErrorBox(again, self.system_text(run, ERROR_NOT_READY), ARI)
        drive.steer(bad_writes={sector_in_chunk(5): 0})
        run.answer(IDRETRY)
        self.finish_with(run, SUCCESS)
        self.assertEqual(bench.raw_image(), drive.contents())
        writes = [entry for entry in drive.log() if entry["op"] == "write"]
        self.assertEqual(["bad sector", "bad sector"], [e["result"] for e in writes if e["result"] != "ok"])
        self.assertEqual(CHUNKS + 2, len(writes), "every chunk and the two tries that failed")

    def test_bad_sector_on_write_ignored_is_counted(self):
        run, drive = self.start_on_simulated_drive(bad_writes={sector_in_chunk(5): -1})
        run.click()
        box = run.wait_for_box()
        run.answer(IDIGNORE)
        # The ignored write is not read back: no second box for this chunk.
        self.finish_with(run, "Finished with 1 ignored error(s); the floppy disk may not be bootable.")
        self.assertErrorBox(box, self.system_text(run, ERROR_NOT_READY), ARI)
        self.assertOnlyChunkDiffers(drive, 5)
        floppy, image = drive.contents(), bench.raw_image()
        bad = sector_in_chunk(5) * 512
        self.assertEqual(image[5 * CHUNK:bad], floppy[5 * CHUNK:bad], "the sectors before the bad one are written")

    def test_write_that_is_not_kept_shows_the_mismatch_at_that_chunk_only(self):
        run, drive = self.start_on_simulated_drive(weak_writes={sector_in_chunk(7): 1})
        run.click()
        box = run.wait_for_box()
        self.assertErrorBox(box, MISMATCH, ARI)
        self.assertEqual("%d%% completed" % PERCENTS[6], self.title(run), "chunks 0 to 6 passed")
        run.answer(IDRETRY)
        self.finish_with(run, SUCCESS)
        self.assertEqual(bench.raw_image(), drive.contents())
        log = drive.log()
        results = [(e["op"], e["offset"] // CHUNK, e["result"]) for e in log if e["result"] != "ok"]
        self.assertEqual([("write", 7, "not kept: %d" % sector_in_chunk(7))], results)
        rewritten = [e["offset"] // CHUNK for e in log if e["op"] == "write"]
        self.assertEqual(list(range(8)) + [7] + list(range(8, CHUNKS)), rewritten, "Retry rewrites chunk 7")

    def test_write_not_kept_in_the_last_sector_of_a_chunk_shows_the_mismatch(self):
        # Sector 63, the last of chunk 0: every sector of a chunk is compared.
        run, drive = self.start_on_simulated_drive(weak_writes={sector_in_chunk(0, 63): 1})
        run.click()
        box = run.wait_for_box()
        self.assertErrorBox(box, MISMATCH, ARI)
        run.answer(IDRETRY)
        self.finish_with(run, SUCCESS)
        self.assertEqual(bench.raw_image(), drive.contents())
        log = drive.log()
        results = [(e["op"], e["offset"] // CHUNK, e["result"]) for e in log if e["result"] != "ok"]
        self.assertEqual([("write", 0, "not kept: 63")], results)
        rewritten = [e["offset"] // CHUNK for e in log if e["op"] == "write"]
        self.assertEqual([0] + list(range(CHUNKS)), rewritten, "Retry rewrites chunk 0")

    def test_read_back_that_fails_once_then_retry(self):
        run, drive = self.start_on_simulated_drive(bad_reads={sector_in_chunk(9): 1})
        run.click()
        box = run.wait_for_box()
        self.assertErrorBox(box, self.system_text(run, ERROR_NOT_READY), ARI)
        run.answer(IDRETRY)
        self.finish_with(run, SUCCESS)
        self.assertEqual(bench.raw_image(), drive.contents())
        reads = [e["offset"] // CHUNK for e in drive.log() if e["op"] == "read"]
        self.assertEqual(list(range(10)) + [9] + list(range(9)) + list(range(10, CHUNKS)) + [0], reads,
                         "Retry reads chunk 9 again, then the chunks before it")

    def test_write_protected_disk_shows_the_systems_text_and_abort_writes_nothing(self):
        run, drive = self.start_on_simulated_drive(write_protected=True)
        run.click()
        box = run.wait_for_box()
        # Wine turns the kernel's EROFS into access denied; see fusedrive.py.
        self.assertErrorBox(box, self.system_text(run, ERROR_ACCESS_DENIED), ARI)
        run.answer(IDABORT)
        controls = bench.controls(run.wait_for_status(CANCELLED, timeout=10))
        self.assertEqual(STOP, controls[IDC_ACTION]["text"])
        self.assertEqual(TITLE, self.title(run))
        run.click()
        run.wait_for(lambda s: control(s, IDC_ACTION)["text"] == CLOSE, 10, CLOSE)
        run.click()
        self.assertEqual(0, run.wait_exit())
        self.assertEqual(b"\xF6" * bench.FLOPPY_BYTES, drive.contents())
        self.assertEqual([], drive.log(), "no request reached the disk")

    def test_no_disk_at_start_then_a_disk_inserted_before_retry(self):
        run, drive = self.start_on_simulated_drive(no_disk=True)
        run.click()
        box = run.wait_for_box()
        self.assertErrorBox(box, self.system_text(run, ERROR_NOT_READY), ARI)
        drive.steer(no_disk=False)
        run.answer(IDRETRY)
        self.finish_with(run, SUCCESS)
        self.assertEqual(bench.raw_image(), drive.contents())

    def test_requests_arrive_whole_one_per_chunk(self):
        run, drive = self.start_on_simulated_drive()
        run.click()
        self.finish_with(run, SUCCESS)
        log = drive.log()
        self.assertEqual([("write", k * CHUNK, CHUNK) for k in range(CHUNKS)],
                         [(e["op"], e["offset"], e["size"]) for e in log if e["op"] == "write"])
        self.assertEqual([("read", k * CHUNK, CHUNK) for k in range(CHUNKS)] + [("read", 0, CHUNK)],
                         [(e["op"], e["offset"], e["size"]) for e in log if e["op"] == "read"],
                         "each chunk read back, then chunk 0 once more")
        self.assertEqual(["write", "read"] * CHUNKS + ["read"], [e["op"] for e in log],
                         "each chunk read back after its write")

    def start_with_disk_out_at_chunk_20(self):
        """Chunk 20's write (the 41st request) finds no disk; a blank one is
        in the drive afterwards. Returns once the box about it is up."""
        run, drive = self.start_on_simulated_drive(disk_change_at=2 * 20 + 1)
        run.click()
        box = run.wait_for_box()
        self.assertErrorBox(box, self.system_text(run, ERROR_NOT_READY), ARI)
        self.assertEqual("%d%% completed" % PERCENTS[19], self.title(run), "chunks 0 to 19 passed")
        return run, drive

    def test_blank_disk_inserted_while_the_box_is_up_is_written_again_from_chunk_0(self):
        run, drive = self.start_with_disk_out_at_chunk_20()
        run.answer(IDRETRY)
        self.finish_with(run, SUCCESS)
        self.assertEqual(bench.raw_image(), drive.contents(), "the disk in the drive holds the image")
        log = drive.log()
        self.assertEqual([("write", 20, "disk changed")],
                         [(e["op"], e["offset"] // CHUNK, e["result"]) for e in log if e["result"] != "ok"])
        writes = [e["offset"] // CHUNK for e in log if e["op"] == "write" and e["result"] == "ok"]
        self.assertEqual(list(range(21)) + list(range(CHUNKS)), writes,
                         "chunk 20 on the new disk, chunk 0 read back and found blank, then all again")
        for chunk in range(20):
            self.assertEqual(2, writes.count(chunk), "chunk %d written twice" % chunk)

    def test_same_disk_back_while_the_box_is_up_is_read_again_not_written(self):
        run, drive = self.start_with_disk_out_at_chunk_20()
        drive.steer(swap_disks=True)
        run.answer(IDRETRY)
        self.finish_with(run, SUCCESS)
        self.assertEqual(bench.raw_image(), drive.contents())
        log = drive.log()
        writes = [e["offset"] // CHUNK for e in log if e["op"] == "write" and e["result"] == "ok"]
        reads = [e["offset"] // CHUNK for e in log if e["op"] == "read"]
        self.assertEqual(list(range(CHUNKS)), writes, "no extra writes")
        self.assertEqual(list(range(21)) + list(range(20)) + list(range(21, CHUNKS)) + [0], reads,
                         "20 extra reads: chunks 0 to 19 after chunk 20's Retry")

    # A drive that does not report a disk change: another disk can be in the
    # drive at the end, and only the disk's own bytes can tell.
    def put_in_a_blank_disk(self, drive):
        """A blank disk takes the place of the one in the drive, with no
        request failing."""
        with open(drive.backing + ".out", "wb") as disk:
            disk.write(b"\xF6" * bench.FLOPPY_BYTES)
        drive.steer(swap_disks=True)

    def finish_retrying(self, run):
        """Ends the copy with Retry at every box: where the new disk went in
        decides whether a read-back notices it at once or the final check."""
        for _ in range(10):
            state = run.wait_for(lambda s: s["boxes"] or bench.control(s, IDC_STATUS)["text"] != bench.WRITING,
                                 60, "a box or the end of the copy")
            if not state["boxes"]:
                break
            run.answer(IDRETRY)
        self.finish_with(run, SUCCESS)

    def test_disk_swapped_between_chunks_ends_with_the_whole_image_on_the_new_disk(self):
        run, drive = self.start_on_simulated_drive()
        run.click()
        first = run.watch(60000, freeze_at=40)
        self.assertEqual("frozen", first["reason"], first)
        self.put_in_a_blank_disk(drive)
        run.thaw()
        self.finish_retrying(run)
        self.assertEqual(bench.raw_image(), drive.contents(), "the disk in the drive holds the whole image")
        reads = [entry["offset"] // CHUNK for entry in drive.log() if entry["op"] == "read"]
        self.assertGreater(len(reads), CHUNKS + 1, "the blank disk found by reading again, then written")

    def test_disk_swapped_during_the_re_reading_ends_with_the_whole_image_on_the_new_disk(self):
        run, drive = self.start_on_simulated_drive(bad_writes={sector_in_chunk(20): 1})
        run.click()
        run.wait_for_box()
        run.answer(IDRETRY)
        # Once the chunks before 20 are being read again, another disk goes in.
        for _ in range(200):
            log = drive.log()
            failed = max(i for i, entry in enumerate(log) if entry["result"] != "ok")
            if any(entry["op"] == "read" and entry["offset"] < 20 * CHUNK for entry in log[failed + 1:]):
                break
        self.put_in_a_blank_disk(drive)
        self.finish_retrying(run)
        self.assertEqual(bench.raw_image(), drive.contents(), "the disk in the drive holds the whole image")


class ImageChangedDuringTheCopyTest(SimulatedDriveTest):
    """Share mode 0 binds Windows programs only: a process outside Windows
    may change the raw image while the copy runs."""
    CHANGE = b"changed from outside Windows"

    def test_a_chunk_changed_from_outside_during_the_copy_never_reaches_the_disk(self):
        run, drive = self.start_on_simulated_drive()
        before = drive.contents()
        run.click()
        frozen = run.watch(60000, freeze_at=PERCENTS[20])
        self.assertEqual("frozen", frozen["reason"], frozen)
        with open(os.path.join(run.temp, "FloppyImage.dim"), "r+b") as image:
            image.seek(30 * CHUNK + 100)
            image.write(self.CHANGE)
        run.thaw()
        box = run.wait_for_box()
        self.assertErrorBox(box, CHANGED_IMAGE, [IDOK])
        run.answer(IDOK)
        controls = bench.controls(run.wait_for_status(CANCELLED, timeout=10))
        self.assertEqual(STOP, controls[IDC_ACTION]["text"], "the copy ends as after an Abort")
        floppy = drive.contents()
        self.assertNotIn(self.CHANGE, floppy)
        self.assertEqual(bench.raw_image()[:30 * CHUNK], floppy[:30 * CHUNK], "the chunks before, as they passed")
        self.assertEqual(before[30 * CHUNK:], floppy[30 * CHUNK:], "nothing from the changed chunk on")
        self.assertNotIn(30 * CHUNK, [entry["offset"] for entry in drive.log() if entry["op"] == "write"])
        run.click()
        run.wait_for(lambda s: control(s, IDC_ACTION)["text"] == CLOSE, 10, CLOSE)
        run.click()
        self.assertEqual(0, run.wait_exit())
