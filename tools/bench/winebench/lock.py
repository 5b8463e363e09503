"""One user at a time of a build folder's Wine prefix: a second would end
the first one's Wine (every run stops the prefix's wineserver)."""
import fcntl
import os

from .paths import PREFIX, WINE_DIR

LOCK = os.path.join(WINE_DIR, "prefix.lock")
_held = None


class PrefixBusy(RuntimeError):
    pass


def hold_prefix(who):
    """Takes the prefix for this process until it ends; who: what it is, for
    the message that a second one gets. Raises PrefixBusy naming the pid
    that has it."""
    global _held
    if _held is not None:
        return
    os.makedirs(WINE_DIR, exist_ok=True)
    fd = os.open(LOCK, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        holder = os.read(fd, 200).decode(errors="replace").strip() or "another process"
        os.close(fd)
        raise PrefixBusy("the Wine prefix %s is in use by %s: wait until it has ended" % (PREFIX, holder))
    os.ftruncate(fd, 0)
    os.write(fd, ("%s (pid %d)" % (who, os.getpid())).encode())
    _held = fd
