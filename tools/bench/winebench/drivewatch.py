"""What drive A: was during a run, told afterwards: the link's target and
its identity when it was mapped and when the run ended, and the files the
program's own process held open, seen from Linux (/proc/PID/fd)."""
import os
import re
import threading
import time

from .prefix import command_line, prefix_processes


def identity(path):
    """device:inode of what path leads to, with the device number of a
    device node; or the reason why there is none."""
    try:
        st = os.stat(path)
    except OSError as error:
        return "(%s)" % (error.strerror or error)
    text = "dev %d:%d ino %d" % (os.major(st.st_dev), os.minor(st.st_dev), st.st_ino)
    if st.st_rdev:
        text += " rdev %d:%d" % (os.major(st.st_rdev), os.minor(st.st_rdev))
    return text


def describe_link(link):
    """The link's target and what it leads to now."""
    try:
        target = os.readlink(link)
    except OSError as error:
        return "no link (%s)" % (error.strerror or error)
    return "%s -> %s" % (target, identity(link))


class DriveWatch:
    """Follows the program's process of one run in a thread of its own and
    keeps every file it held that could be drive A:: a device node or the
    file behind the link."""

    INTERVAL = 0.02

    def __init__(self, prefix, link):
        self.prefix = prefix
        self.link = link
        self.program = None
        self.mapped = []
        self.leftovers = []
        self.held = []
        self.pid = None
        self._stop = threading.Event()
        self._thread = None

    def killed(self, when, what):
        """Notes processes of the prefix that outlived its wineserver."""
        self.leftovers += ["%s: %s" % (when, one) for one in what]

    def mapped_now(self):
        """Notes the link as it was just mapped."""
        self.mapped.append(describe_link(self.link))

    def start(self, program):
        """program: the program's path here, or its Windows path."""
        self.stop()
        self._stop.clear()
        self.program = re.split(r"[\\/]", program)[-1].lower()
        self.pid = None
        self._thread = threading.Thread(target=self._follow, daemon=True)
        self._thread.start()

    def _find_program(self):
        for name in os.listdir("/proc"):
            if name.isdigit() and self.program in command_line(int(name)).lower():
                if int(name) in prefix_processes(self.prefix, [int(name)]):
                    return int(name)
        return None

    def _follow(self):
        target = os.path.realpath(self.link)
        # A program that ended before it was seen is not looked for forever.
        deadline = time.monotonic() + 30
        while not self._stop.wait(self.INTERVAL):
            if self.pid is None:
                self.pid = self._find_program()
                if self.pid is None and time.monotonic() > deadline:
                    return
                continue
            folder = "/proc/%d/fd" % self.pid
            try:
                names = os.listdir(folder)
            except OSError:
                return  # the program has ended
            for name in names:
                try:
                    path = os.readlink(os.path.join(folder, name))
                except OSError:
                    continue
                device = path.startswith("/dev/") and path != "/dev/null" and not path.startswith("/dev/pts/")
                if device or path == target or path.endswith("floppy.img"):
                    seen = "fd %s: %s, %s" % (name, path, identity(os.path.join(folder, name)))
                    if seen not in self.held:
                        self.held.append(seen)

    def stop(self):
        self._stop.set()
        if self._thread:
            self._thread.join()
            self._thread = None

    def report(self):
        """Drive A: as mapped, as at the end, and what the program held."""
        lines = ["drive A: mapped: " + mapped for mapped in self.mapped]
        lines += ["drive A: now:    " + describe_link(self.link),
                 "program pid: %s" % self.pid]
        lines += ["program held " + seen for seen in self.held] or ["program held no drive"]
        lines += ["killed after the wineserver's end, " + left for left in self.leftovers]
        return "\n".join(lines)
