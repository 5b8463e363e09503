"""The main job's progress lines on a stream that is not a terminal."""
import importlib.util
import io
import os
import unittest
from unittest import mock

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")


def main_job_module():
    found = importlib.util.spec_from_file_location("main_job", os.path.join(TOOLS, "main-job.py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


class ProgressTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.job = main_job_module()

    def test_elapsed_time_counts_from_start_not_from_the_job(self):
        out = io.StringIO()
        clock = mock.Mock(side_effect=[100.0, 112.0, 112.4])  # made, START, first chunk
        with mock.patch.object(self.job.time, "monotonic", clock):
            progress = self.job.Progress(out)
            progress.start()
            progress.show(2, 32768, "writing")
        self.assertRegex(out.getvalue(), r"^\s+2 %\s+32,768 of 1,474,560 bytes\s+0\.4 s  writing\n$",
                         "0.4 s since START, not the 12.4 s since the job began")

    def test_a_step_is_one_line_and_a_repeated_step_none(self):
        out = io.StringIO()
        progress = self.job.Progress(out)
        progress.start()
        for percent, phase in [(2, "writing"), (2, "writing"), (2, "reading back"), (4, "writing")]:
            progress.show(percent, 32768, phase)
        lines = out.getvalue().splitlines()
        self.assertEqual(3, len(lines), "one line a step, none for a repeat: %r" % lines)
        self.assertFalse(any("\r" in line for line in lines), "no carriage return off a terminal")


if __name__ == "__main__":
    unittest.main()
