"""Files that must be plain ones. Opening one: anything else is refused
before it is opened, as opening a FIFO, a tape or a watchdog device acts on
it (a FIFO's writer goes on, a tape rewinds on close, a watchdog starts).
Replacing one: through a new file of this process's own, over a plain file
or nothing."""
import os
import stat
import tempfile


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


KINDS = [(stat.S_ISDIR, "a folder"), (stat.S_ISLNK, "a symbolic link"), (stat.S_ISBLK, "a block device"),
         (stat.S_ISCHR, "a character device"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISSOCK, "a socket")]


def replace_refusal(path):
    """Why a new file may not take the place of path, or None: only a plain
    file or nothing is replaced, in a folder that exists."""
    if path.endswith("/"):
        return "it ends in /, the name of a folder, not a plain file; give the path of a plain file or of none"
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        return "the folder %s does not exist" % folder
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        return None
    except OSError as error:
        return error.strerror
    for test, kind in KINDS:
        if test(info.st_mode):
            return "it is %s, not a plain file; give the path of a plain file or of none" % kind
    return None


def replace_plain(path, data):
    """data into a new file of this process's own beside path (O_EXCL: no
    name planted there is written through), then renamed over path, which
    is checked again. Raises OSError with the reason."""
    folder = os.path.dirname(os.path.abspath(path))
    fd, temporary = tempfile.mkstemp(dir=folder, prefix="." + os.path.basename(path) + ".", suffix=".tmp")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fchmod(f.fileno(), 0o666 & ~current_umask())
            os.fsync(f.fileno())
        why = replace_refusal(path)  # it may have changed meanwhile
        if why:
            raise OSError(why)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask
