"""The main job's progress lines: phases with their own 0-100 %, the rate
and the time left on a terminal (without the time at a box), a line a tenth
off a terminal, and the summary."""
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

    def test_off_a_terminal_a_line_for_each_tenth_of_a_phase(self):
        # (what a phase shows, step by step; the percents of its lines)
        cases = [
            ("a copy in 45 chunks", [100 * k // 45 for k in range(45)] + [100],
             [0, 11, 20, 31, 40, 51, 60, 71, 80, 91, 100]),
            ("a check in 45 chunks", [100 * (k + 1) // 45 for k in range(45)],
             [2, 11, 20, 31, 40, 51, 60, 71, 80, 91, 100]),
            ("a repeated step", [0, 0, 0, 5, 5, 9], [0]),
            ("a jump over steps", [0, 35, 100], [0, 35, 100]),
        ]
        for name, steps, expected in cases:
            with self.subTest(name):
                out = io.StringIO()
                progress = Progress(out)
                progress.begin("copy", 1474560)
                for percent in steps:
                    progress.show(percent, percent * 14745, "writing chunk %d" % percent)
                lines = out.getvalue().splitlines()
                self.assertEqual(expected, [int(line.split()[1]) for line in lines], lines)
                self.assertFalse(any("\r" in line or "left" in line for line in lines), "no rewriting off a terminal")

    def test_the_time_at_a_box_counts_in_neither_the_rate_nor_the_time_left(self):
        out = Terminal()
        # begin, 10 s of work, a box for 100 s, 10 s of work
        progress = Progress(out, Clock(0.0, 10.0, 110.0, 120.0, 120.0, 120.0))
        progress.begin("copy", 1474560)
        progress.pause()
        progress.resume()
        progress.show(50, 737280)
        progress.finish()
        self.assertEqual("\rcopy   50 %    737,280 of 1,474,560 bytes   120.0 s  36.0 KiB/s, 20 s left\n",
                         out.getvalue(), "120 s since the start, 20 s of them at work")
        self.assertEqual(["copy: 2 min 00 s for 737,280 bytes, 36.0 KiB/s, of it 1 min 40 s at the program's boxes"],
                         progress.summary())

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
