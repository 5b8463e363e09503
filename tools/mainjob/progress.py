"""The main job's progress: phases one after another, each with its own name
and its own 0-100 %. On a terminal one line rewritten in place, with the
rate and the time left; otherwise a line at each tenth of the phase, so that
each phase has a few lines, spread as the phase goes. At the end a line for
each phase with its time and rate. The time at a box of the program, while
it waits for an answer, counts in neither the rate nor the time left."""
import sys
import time

# Off a terminal, a line each STEP %.
STEP = 10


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
        self.finished = []  # (name, seconds, seconds at boxes, bytes) of each phase that ended

    def begin(self, name, total):
        """A phase starts now: its clock, its 0 %."""
        self.end_line()
        self.name, self.total, self.done = name, total, 0
        self.begun = self.clock()
        self.waited, self.paused = 0.0, None
        self.shown_step = None
        self.width = 0

    def pause(self):
        """A box is up: the time until resume() is not working time."""
        if self.name is not None and self.paused is None:
            self.paused = self.clock()

    def resume(self):
        if self.name is not None and self.paused is not None:
            self.waited += self.clock() - self.paused
            self.paused = None

    def working(self, now):
        """The phase's time so far without the time at boxes."""
        return now - self.begun - self.waited - (now - self.paused if self.paused is not None else 0)

    def show(self, percent, done, what=""):
        if not self.tty:
            step = min(percent, 100) // STEP
            if step == self.shown_step:
                return
            self.shown_step = step
        self.done = done
        now = self.clock()
        elapsed, working = now - self.begun, self.working(now)
        line = "%-5s %3d %%  %9s of %s bytes  %6.1f s" % (self.name, percent, "{:,}".format(done),
                                                          "{:,}".format(self.total), elapsed)
        if self.tty:
            left = "" if done == 0 else ", %s left" % duration(working * (self.total - done) / done)
            line += "  %s%s" % (rate(done, working), left)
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
        self.resume()
        self.end_line()
        self.finished.append((self.name, self.clock() - self.begun, self.waited, self.done))
        self.name = None

    def end_line(self):
        """Ends the rewritten line before other output."""
        if self.tty and self.name is not None and self.width:
            self.out.write("\n")
            self.out.flush()
            self.width = 0

    def summary(self):
        """A line for each phase that ended: its time, its bytes, its rate
        (without the time at boxes, which is named)."""
        return ["%s: %s for %s bytes, %s%s" % (name, duration(seconds), "{:,}".format(done),
                                               rate(done, seconds - waited),
                                               ", of it %s at the program's boxes" % duration(waited) if waited else "")
                for name, seconds, waited, done in self.finished]
