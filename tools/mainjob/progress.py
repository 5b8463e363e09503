"""The main job's progress: phases one after another, each with its own name
and its own 0-100 %. On a terminal one line rewritten in place, with the
rate and the time left; otherwise one line a step. At the end a line for
each phase with its time and rate."""
import sys
import time


def duration(seconds):
    if seconds < 60:
        return "%.1f s" % seconds if seconds < 10 else "%d s" % round(seconds)
    seconds = int(round(seconds))
    return "%d min %02d s" % (seconds // 60, seconds % 60)


def rate(done, seconds):
    return "%.1f KiB/s" % (done / 1024 / seconds) if seconds > 0 else "-"


class Progress:
    def __init__(self, out=None, clock=time.monotonic):
        self.out = out or sys.stdout
        self.tty = self.out.isatty()
        self.clock = clock
        self.name = None
        self.finished = []  # (name, seconds, bytes) of each phase that ended

    def begin(self, name, total):
        """A phase starts now: its clock, its 0 %."""
        self.end_line()
        self.name, self.total, self.done = name, total, 0
        self.begun = self.clock()
        self.last = None
        self.width = 0

    def show(self, percent, done, what=""):
        if (percent, what) == self.last and not self.tty:
            return
        self.last = (percent, what)
        self.done = done
        elapsed = self.clock() - self.begun
        line = "%-5s %3d %%  %9s of %s bytes  %6.1f s" % (self.name, percent, "{:,}".format(done),
                                                          "{:,}".format(self.total), elapsed)
        if self.tty:
            left = "" if done == 0 else ", %s left" % duration(elapsed * (self.total - done) / done)
            line += "  %s%s" % (rate(done, elapsed), left)
        if what:
            line += "  " + what
        if self.tty:
            self.out.write("\r" + line.ljust(self.width))
            self.width = len(line)
        else:
            self.out.write(line + "\n")
        self.out.flush()

    def finish(self):
        """The phase ends: its time and rate are kept for the summary."""
        if self.name is None:
            return
        self.end_line()
        self.finished.append((self.name, self.clock() - self.begun, self.done))
        self.name = None

    def end_line(self):
        """Ends the rewritten line before other output."""
        if self.tty and self.name is not None and self.width:
            self.out.write("\n")
            self.out.flush()
            self.width = 0
            self.last = None

    def summary(self):
        """A line for each phase that ended: its time, its bytes, its rate."""
        return ["%s: %s for %s bytes, %s" % (name, duration(seconds), "{:,}".format(done), rate(done, seconds))
                for name, seconds, done in self.finished]
