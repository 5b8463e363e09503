"""The main job's progress lines: phases with their own 0-100 %, the rate
and the time left on a terminal, and the summary."""
import io
import os
import sys
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.path[:0] = [os.path.join(TOOLS, "mainjob"), TOOLS, os.path.join(TOOLS, "bench")]
from progress import Progress  # noqa: E402


class Terminal(io.StringIO):
    def isatty(self):
        return True


class Clock:
    def __init__(self, *times):
        self.times = list(times)

    def __call__(self):
        return self.times.pop(0)


class ProgressTest(unittest.TestCase):
    def test_a_phase_counts_its_time_from_its_own_start(self):
        out = io.StringIO()
        progress = Progress(out, Clock(112.0, 112.4))  # START, first chunk
        progress.begin("copy", 1474560)
        progress.show(2, 32768, "writing")
        self.assertRegex(out.getvalue(), r"^copy\s+2 %\s+32,768 of 1,474,560 bytes\s+0\.4 s  writing\n$",
                         "0.4 s since the phase began")

    def test_off_a_terminal_a_step_is_one_line_and_a_repeated_step_none(self):
        out = io.StringIO()
        progress = Progress(out)
        progress.begin("copy", 1474560)
        for percent, phase in [(2, "writing"), (2, "writing"), (2, "reading back"), (4, "writing")]:
            progress.show(percent, 32768, phase)
        lines = out.getvalue().splitlines()
        self.assertEqual(3, len(lines), "one line a step, none for a repeat: %r" % lines)
        self.assertFalse(any("\r" in line or "left" in line for line in lines), "no rewriting off a terminal")

    def test_on_a_terminal_the_line_shows_the_rate_and_the_time_left(self):
        out = Terminal()
        progress = Progress(out, Clock(0.0, 10.0))
        progress.begin("check", 1474560)
        progress.show(50, 737280)
        self.assertEqual("\rcheck  50 %    737,280 of 1,474,560 bytes    10.0 s  72.0 KiB/s, 10 s left",
                         out.getvalue())

    def test_each_phase_starts_at_0_and_the_summary_gives_each_ones_time_and_rate(self):
        out = io.StringIO()
        progress = Progress(out, Clock(0.0, 100.0, 108.0, 110.0, 130.0, 166.0))
        progress.begin("copy", 1474560)
        progress.show(100, 1474560)
        progress.finish()
        progress.begin("check", 1474560)
        progress.show(0, 0)
        progress.finish()
        lines = out.getvalue().splitlines()
        self.assertRegex(lines[0], r"^copy\s+100 %")
        self.assertRegex(lines[1], r"^check\s+0 %\s+0 of 1,474,560 bytes\s+20\.0 s", "the check's own clock and %")
        self.assertEqual(["copy: 1 min 48 s for 1,474,560 bytes, 13.3 KiB/s",
                          "check: 56 s for 0 bytes, 0.0 KiB/s"], progress.summary())


if __name__ == "__main__":
    unittest.main()
