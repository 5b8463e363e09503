"""Opening a file that must be a plain one: anything else is refused before
it is opened, as opening a FIFO, a tape or a watchdog device acts on it (a
FIFO's writer goes on, a tape rewinds on close, a watchdog starts)."""
import os
import stat


class NotPlain(ValueError):
    def __init__(self, mode):
        super().__init__("not a plain file")
        self.mode = mode


def open_plain(path, flags=os.O_RDONLY):
    """A descriptor of the plain file at path, opened with flags through a
    handle that only names it. Raises NotPlain (with the object's mode) or
    OSError."""
    handle = os.open(path, os.O_PATH | os.O_CLOEXEC)
    try:
        mode = os.fstat(handle).st_mode
        if not stat.S_ISREG(mode):
            raise NotPlain(mode)
        return os.open("/proc/self/fd/%d" % handle, flags | os.O_CLOEXEC | os.O_NOCTTY)
    finally:
        os.close(handle)
