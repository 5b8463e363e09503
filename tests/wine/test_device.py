"""The program's device code on the real kernel, through qvdevicecheck."""
import json
import os
import re
import subprocess

import bench
from bench import CHUNK, CHUNKS, ERROR_DISK_FULL, ERROR_INVALID_PARAMETER, FLOPPY_BYTES
from wine_test import WineTestCase

DEVICE_CHECK = os.path.join(bench.WINDOWS_BUILD, "tests", "wine", "qvdevicecheck.exe")


def pattern(chunk):
    return bytes(1 + (i * 31 + chunk * 17) % 200 for i in range(CHUNK))


class DeviceTest(WineTestCase):
    def check(self, run, mode, debug=None):
        env = dict(run.env)
        if debug:
            env["WINEDEBUG"] = debug
        done = subprocess.run(["wine", DEVICE_CHECK, mode], env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(0, done.returncode, done.stderr)
        return json.loads(done.stdout.strip().splitlines()[-1]), done.stderr

    def test_nt_path_writes_chunks_at_their_offsets_of_the_file_behind_drive_a(self):
        run = self.start_run()
        result, _ = self.check(run, "volume")
        self.assertTrue(result["lock"], "the lock succeeds")
        self.assertFalse(result["dismount"])
        self.assertEqual(ERROR_INVALID_PARAMETER, result["dismountError"])
        self.assertEqual([True] * 3, [bool(w["ok"]) for w in result["writes"]],
                         "a failing dismount does not stop the writes")
        floppy = run.floppy_bytes()
        self.assertEqual(FLOPPY_BYTES, len(floppy))
        for chunk in range(CHUNKS):
            expected = pattern(chunk) if chunk in (0, 3, CHUNKS - 1) else bench.BLANK_BYTE * CHUNK
            self.assertEqual(expected, floppy[chunk * CHUNK:(chunk + 1) * CHUNK], "chunk %d" % chunk)

    def test_nt_path_on_dev_full_fails_with_the_systems_own_code(self):
        run = self.start_run(drive="full")
        result, _ = self.check(run, "volume")
        self.assertTrue(result["open"])
        for write in result["writes"]:
            self.assertFalse(write["ok"])
            self.assertEqual(ERROR_DISK_FULL, write["error"])

    def test_windows_98_mode_takes_the_vwin32_path_with_the_right_registers(self):
        run = self.start_run(wine_version="win98")
        family, _ = self.check(run, "family")
        self.assertEqual(0, family["nt"])
        result, trace = self.check(run, "vwin32", debug="+vxd")
        self.assertTrue(result["open"], "VWIN32 opens")
        self.assertTrue(result["ok"], "Wine accepts the request with the carry clear")
        requests = re.findall(r"Control 'VWIN32_DIOC_DOS_DRIVEINFO': eax=(0x[0-9a-f]+), ebx=(0x[0-9a-f]+), "
                              r"ecx=(0x[0-9a-f]+), edx=(0x[0-9a-f]+), esi=(0x[0-9a-f]+), edi=(0x[0-9a-f]+)",
                              trace)
        self.assertEqual(1, len(requests), trace[-2000:])
        eax, ebx, ecx, edx, esi, edi = requests[0]
        self.assertEqual(("0x00007305", "0xffffffff", "0x00000001", "0x00000001", "0x00000000"),
                         (eax, ecx, edx, esi, edi))
        self.assertNotEqual(0, int(ebx, 16), "EBX points to the request record")
        # Wine does not carry out 7305h: nothing reaches the file.
        self.assertEqual(bench.BLANK_BYTE * FLOPPY_BYTES, run.floppy_bytes())

    def test_nt_mode_is_reported_without_the_version_setting(self):
        run = self.start_run()
        family, _ = self.check(run, "family")
        self.assertEqual(1, family["nt"])
