"""What refuses a device job before the prompt and the install: no root, no
FUSE in the kernel. The packages the install brings are checked after it."""
import os
import sys
import unittest
from unittest import mock

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.path[:0] = [os.path.join(TOOLS, "mainjob"), TOOLS, os.path.join(TOOLS, "bench")]
from winebench import simdrive  # noqa: E402


class PreflightTest(unittest.TestCase):
    def test_root_and_fuse_are_checked_without_the_packages(self):
        cases = [
            ("a user in group disk", 1000, True, "needs root"),
            ("no FUSE in the kernel", 0, False, "no /dev/fuse"),
            ("root with FUSE", 0, True, None),
        ]
        for name, euid, fuse, expected in cases:
            with self.subTest(name), mock.patch.object(simdrive.os, "geteuid", return_value=euid), \
                    mock.patch.object(simdrive.os.path, "exists", side_effect=lambda path: fuse), \
                    mock.patch.object(simdrive.shutil, "which", return_value=None) as which, \
                    mock.patch.object(simdrive.subprocess, "run") as run:
                missing = simdrive.simulator_missing(packages=False)
                if expected is None:
                    self.assertIsNone(missing)
                else:
                    self.assertIn(expected, missing)
                self.assertFalse(which.called or run.called, "no package is looked for before the install")

    def test_after_the_install_a_missing_package_is_named(self):
        with mock.patch.object(simdrive.os, "geteuid", return_value=0), \
                mock.patch.object(simdrive.os.path, "exists", return_value=True), \
                mock.patch.object(simdrive.shutil, "which", return_value=None):
            self.assertIn("fuse3", simdrive.simulator_missing())


if __name__ == "__main__":
    unittest.main()
