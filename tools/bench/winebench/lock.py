"""Locks held for a process's life (flock on a file descriptor, released by
the kernel when the last process holding it ends, however it ends):

- one user at a time of a Wine prefix (the clone's, or a test module's
  copy): a second would end the first one's Wine (every run stops the
  prefix's wineserver);
- one job at a time on a target, machine-wide, whichever build folder and
  whichever name it comes through: the lock is named by the target's
  identity, a block device's device number or a file's device and inode."""
import atexit
import contextlib
import fcntl
import os
import stat

from .paths import PREFIX

LOCK = PREFIX + ".lock"
# Machine-wide, for every user (Debian's /run/lock is world-writable and
# sticky); /tmp where there is none.
TARGET_LOCKS = "/run/lock" if os.path.isdir("/run/lock") else "/tmp"
_held = {}


class PrefixBusy(RuntimeError):
    pass


class TargetBusy(RuntimeError):
    pass


def held_fds():
    """The descriptors of the locks this process holds."""
    return sorted(_held.values())


def _holder_text(fd):
    os.lseek(fd, 0, os.SEEK_SET)
    return os.read(fd, 200).decode(errors="replace").strip()


def _pid_in(text):
    """The pid in a holder text "WHO (pid N)", or None."""
    if text.endswith(")") and "(pid " in text:
        number = text.rsplit("(pid ", 1)[1][:-1]
        if number.isdigit():
            return int(number)
    return None


def _alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def _take(key, path, who):
    """Takes the lock file at path. The text of the holder when another one
    has it, else None; a lock left by a process that ended is taken over and
    said so on standard output."""
    if key in _held:
        return None
    flags = os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW
    try:
        fd = os.open(path, flags, 0o666)
    except PermissionError:  # another user's lock file: flock needs no write access
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NOFOLLOW)
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise OSError("%s is not a plain file" % path)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            holder = _holder_text(fd) or "another process"
            os.close(fd)
            return holder
        left = _holder_text(fd)
        pid = _pid_in(left)
        if pid is not None and pid != os.getpid() and not _alive(pid):
            print("the lock %s of %s, which has ended, was left; it is taken over" % (path, left), flush=True)
        try:
            os.ftruncate(fd, 0)
            os.pwrite(fd, ("%s (pid %d)" % (who, os.getpid())).encode(), 0)
        except OSError:
            pass  # another user's file keeps the old words; the lock is ours all the same
    except BaseException:
        os.close(fd)
        raise
    _held[key] = fd
    return None


@atexit.register
def _let_go():
    """A holder that ends in its own time leaves no words behind: only the
    lock of one that was killed names it."""
    for fd in _held.values():
        try:
            os.ftruncate(fd, 0)
        except OSError:
            pass


def hold_prefix(who):
    """Takes the prefix for this process until it ends; who: what it is, for
    the message that a second one gets. Raises PrefixBusy naming the pid
    that has it."""
    os.makedirs(os.path.dirname(LOCK), exist_ok=True)
    holder = _take("prefix", LOCK, who)
    if holder is not None:
        raise PrefixBusy("the Wine prefix %s is in use by %s: wait until it has ended" % (PREFIX, holder))


@contextlib.contextmanager
def holding_prefix(who):
    """The prefix for a moment, as hold_prefix takes it for good."""
    if "prefix" in _held:
        yield
        return
    hold_prefix(who)
    try:
        yield
    finally:
        fd = _held.pop("prefix")
        os.ftruncate(fd, 0)
        os.close(fd)


def identity(info):
    """The name of a target's lock from its os.stat result: a block device
    by its device number (whatever node names it), anything else by its
    file system's device and its inode."""
    if stat.S_ISBLK(info.st_mode):
        return _lock_name(("rdev", info.st_rdev))
    return _lock_name((info.st_dev, info.st_ino))


def _lock_name(key):
    """key: ("rdev", a block device's number) or (file system, inode)."""
    if key[0] == "rdev":
        return "quorvel-target-blockdev-%d-%d.lock" % (os.major(key[1]), os.minor(key[1]))
    return "quorvel-target-file-%d-%d-%d.lock" % (os.major(key[0]), os.minor(key[0]), key[1])


def hold_target(info, name, who, behind=()):
    """Takes the target whose os.stat result is info (name: how the user
    named it) for this process until it ends, and what it lies over (a loop
    device's backing file or device, as ("rdev", number) or (file system,
    inode)), which is the same target by another name. Raises TargetBusy
    naming the pid of the job that has it."""
    for key, lock in [(None, identity(info))] + [(key, _lock_name(key)) for key in sorted(behind, key=str)]:
        path = os.path.join(TARGET_LOCKS, lock)
        holder = _take(path, path, who)
        if holder is not None:
            what = "the target" if key is None else "over the target"
            raise TargetBusy("%s is %s of %s (lock %s): wait until it has ended" % (name, what, holder, path))
