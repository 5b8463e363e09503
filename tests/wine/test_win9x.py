"""The real program in Windows 98 mode (and as retail Windows 95) under Wine,
with a stand-in for VWIN32 that carries out its requests on the file behind
drive A: and logs each one."""
import os
import re
from unittest import mock

import bench
from bench import (CANCELLED, CHUNK, CHUNKS, CLOSE, ERROR_ACCESS_DENIED, ERROR_NOT_READY, IDABORT, IDC_ACTION,
                   IDC_PROGRESS, IDIGNORE, IDRETRY, STOP, SUCCESS, TITLE, control, ignored)
from winebench import prefix
from wine_test import WineTestCase

STAND_IN = os.path.join(bench.WINDOWS_BUILD, "tests", "wine", "vwin32.vxd")
LOGS = os.path.join(bench.WINE_DIR, "vwin32-logs")
ARI = [IDABORT, IDRETRY, IDIGNORE]
ERROR_WRITE_PROTECT = 19
SECTORS = CHUNK // 512

REQUEST = re.compile(r"(\d+) eax=(\w+) ebx=\w+ ecx=(\w+) edx=(\w+) esi=(\w+) edi=\w+ flags=(\w+)"
                     r"(?: sector=(\d+) count=(\d+) buffer=\w+)?(?: -> eax=(\w+) flags=(\w+))? (\w+)")


def requests(log):
    """The stand-in's log as one dict a request."""
    found = []
    with open(log) as f:
        for line in f:
            m = REQUEST.match(line)
            assert m, "unreadable log line %r" % line
            code, eax, ecx, edx, esi, flags, sector, count, out_eax, out_flags, how = m.groups()
            found.append({"code": int(code), "eax": int(eax, 16), "ecx": int(ecx, 16), "edx": int(edx, 16),
                          "esi": int(esi, 16), "flags": int(flags, 16),
                          "sector": int(sector) if sector else None, "count": int(count) if count else None,
                          "carry": bool(int(out_flags, 16) & 1) if out_flags else None,
                          "out_eax": int(out_eax, 16) if out_eax else None, "how": how})
    return found


def steps(log):
    """The requests as short words: "lock", "lock refused", "write 0", "read 64",
    "int26 0", "int25 0", "unlock", with " failed" after a carry."""
    words = []
    for r in requests(log):
        if r["code"] == 1:
            word = "lock" if r["ecx"] & 0xFFFF == 0x084A else "unlock"
            words.append(word + (" refused" if r["carry"] else ""))
            continue
        if r["how"] == "unknown":
            words.append("request %d unknown" % r["code"])
            continue
        if r["code"] == 6:
            word = "%s %d" % ("write" if r["esi"] & 1 else "read", r["sector"])
        else:
            word = "%s %d" % ("int26" if r["code"] == 3 else "int25", r["sector"])
        words.append(word + (" failed" if r["carry"] else ""))
    return words


def whole_copy(write="write", read="read"):
    """Each chunk written and read back, then chunk 0 read once more: the
    disk in the drive at the end is the one written."""
    return [step for chunk in range(CHUNKS) for step in ("%s %d" % (write, chunk * SECTORS),
                                                          "%s %d" % (read, chunk * SECTORS))] + ["%s 0" % read]


class Windows9xTest(WineTestCase):
    def start_with_stand_in(self, drive="image", **settings):
        """A dialog of the program run as Windows 98 through the stand-in;
        settings become its QUORVEL_VWIN32_* variables."""
        name = self.id().split(".")[-1]
        os.makedirs(LOGS, exist_ok=True)
        self.log = os.path.join(LOGS, name + ".log")
        if os.path.exists(self.log):
            os.remove(self.log)
        variables = {"QUORVEL_VWIN32_LOG": bench.windows_path(self.log)}
        variables.update({"QUORVEL_VWIN32_" + key.upper(): str(value) for key, value in settings.items()})
        env = prefix.wine_environment(bench.shared_bench().display)
        prefix.stop_wineserver(env)
        prefix.set_native_dll(env, os.path.basename(bench.PROGRAM), STAND_IN, "win98")
        self.addCleanup(prefix.set_native_dll, env, os.path.basename(bench.PROGRAM))
        with mock.patch.dict(os.environ, variables):
            return self.start_dialog(drive=drive)

    def assertFinished(self, run, status=SUCCESS):
        state = run.wait_for_status(status)
        self.assertEqual(100, control(state, IDC_PROGRESS)["pos"])
        self.assertEqual(CLOSE, control(state, IDC_ACTION)["text"])
        run.click()
        self.assertEqual(0, run.wait_exit())

    def test_whole_copy_locks_writes_and_reads_back_every_chunk_then_unlocks(self):
        run = self.start_with_stand_in(require_lock=1)
        run.click()
        self.assertFinished(run)
        self.assertEqual(bench.raw_image(), run.floppy_bytes())
        self.assertEqual(["lock"] + whole_copy() + ["unlock"], steps(self.log),
                         "the lock before the first write, each write followed by its read, the unlock last")
        for r in requests(self.log):
            if r["code"] == 6:
                self.assertEqual((0x7305, 0xFFFFFFFF, 1, SECTORS), (r["eax"], r["ecx"], r["edx"], r["count"]))
                self.assertIn(r["esi"], (0, 1))
            else:
                self.assertEqual((1, 0x440D, 0), (r["code"], r["eax"], r["flags"]))

    def test_write_protected_disk_shows_the_systems_write_protect_text(self):
        run = self.start_with_stand_in(fail_writes="13:0")
        run.click()
        box = run.wait_for_box()
        self.assertErrorBox(box, self.system_text(run, ERROR_WRITE_PROTECT), ARI)
        run.answer(IDABORT)
        state = run.wait_for_status(CANCELLED)
        self.assertEqual(STOP, control(state, IDC_ACTION)["text"])
        self.assertEqual(bench.BLANK_BYTE * bench.FLOPPY_BYTES, run.floppy_bytes())
        self.assertEqual(["lock", "write 0 failed", "unlock"], steps(self.log))

    def test_refused_lock_shows_the_systems_text_and_each_answer_does_its_part(self):
        cases = [
            (IDRETRY, SUCCESS, ["lock refused", "lock"] + whole_copy() + ["unlock"]),
            (IDABORT, CANCELLED, ["lock refused"]),
            (IDIGNORE, ignored(1), ["lock refused"] + whole_copy()),
        ]
        for answer, status, expected in cases:
            with self.subTest(answer=answer):
                run = self.start_with_stand_in(refuse_lock="1:5")
                run.click()
                box = run.wait_for_box()
                self.assertErrorBox(box, self.system_text(run, ERROR_ACCESS_DENIED), ARI)
                self.assertEqual(["lock refused"], steps(self.log), "asked at the open, before any write")
                run.answer(answer)
                if answer == IDABORT:
                    state = run.wait_for_status(CANCELLED)
                    self.assertEqual(STOP, control(state, IDC_ACTION)["text"])
                    self.assertEqual(TITLE, state["dialog"]["title"])
                else:
                    self.assertFinished(run, status)
                    self.assertEqual(bench.raw_image(), run.floppy_bytes())
                self.assertEqual(expected, steps(self.log), "a lock never granted is never released")
                run.finish()

    def test_retail_windows_95_copies_through_interrupts_26h_and_25h(self):
        for way, first in (("win95-unknown", "request 6 unknown"), ("win95-7300", "write 0 failed")):
            with self.subTest(way=way):
                run = self.start_with_stand_in(require_lock=1, **{"as": way})
                run.click()
                self.assertFinished(run)
                self.assertEqual(bench.raw_image(), run.floppy_bytes())
                self.assertEqual(["lock", first] + whole_copy("int26", "int25") + ["unlock"], steps(self.log),
                                 "7305h tried once, then every chunk by the interrupts")
                for r in requests(self.log):
                    if r["code"] in (2, 3):
                        self.assertEqual((0, 0xFFFF, SECTORS), (r["eax"] & 0xFF, r["ecx"] & 0xFFFF, r["count"]),
                                         "AL = 0 (A:), CX = FFFFh, a DISKIO packet")
                run.finish()

    def test_not_ready_disk_then_retry_once_a_disk_is_in(self):
        run = self.start_with_stand_in(drive="missing")
        run.click()
        box = run.wait_for_box()
        self.assertErrorBox(box, self.system_text(run, ERROR_NOT_READY), ARI)
        run.insert_floppy()
        run.answer(IDRETRY)
        self.assertFinished(run)
        self.assertEqual(bench.raw_image(), run.floppy_bytes())
        self.assertEqual(["lock", "write 0 failed"] + whole_copy() + ["unlock"], steps(self.log))

    def test_stop_ends_after_the_chunk_in_progress_and_unlocks(self):
        run = self.start_with_stand_in(require_lock=1)
        run.click()
        self.assertEqual("frozen", run.watch(60000, freeze_at=30)["reason"])
        run.click()
        run.wait_for_button(CLOSE)
        run.thaw()
        run.wait_for_status(CANCELLED)
        written = steps(self.log)
        self.assertEqual("unlock", written[-1])
        chunks = (len(written) - 2) // 2
        self.assertEqual(["lock"] + whole_copy()[:2 * chunks] + ["unlock"], written)
        self.assertLess(chunks, CHUNKS)
        image, floppy = bench.raw_image(), run.floppy_bytes()
        self.assertEqual(image[:chunks * CHUNK], floppy[:chunks * CHUNK])
        self.assertEqual(bench.BLANK_BYTE * (len(floppy) - chunks * CHUNK), floppy[chunks * CHUNK:])
        run.click()
        self.assertEqual(0, run.wait_exit())

    def test_disk_changed_at_a_box_is_checked_again_and_written_from_chunk_0(self):
        # Chunk 20 finds the drive not ready once; a blank disk goes in while
        # the box is up.
        run = self.start_with_stand_in(fail_writes="15:%d:1" % (20 * SECTORS))
        run.click()
        box = run.wait_for_box()
        self.assertErrorBox(box, self.system_text(run, ERROR_NOT_READY), ARI)
        run.insert_floppy()
        run.answer(IDRETRY)
        self.assertFinished(run)
        self.assertEqual(bench.raw_image(), run.floppy_bytes())
        written = steps(self.log)
        before = ["lock"] + whole_copy()[:40] + ["write %d failed" % (20 * SECTORS)]
        self.assertEqual(before, written[:len(before)])
        rest = written[len(before):]
        self.assertEqual(["write 1280", "read 1280", "read 0"] + whole_copy() + ["unlock"], rest,
                         "chunk 20 again, the re-check finds chunk 0 lost, the copy starts over from there")
