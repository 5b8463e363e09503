"""Nothing the main job starts outlives it, however it ends (kill -9 too).

Every process the job starts carries a mark in its environment, which Wine
hands on to the processes it starts itself (wineserver, the program, its
driver), which are no children of the job's. A small process forked at the
start watches a pipe that only the job holds: when the job has ended, the
pipe reads its end, and the watcher ends every process that carries the
mark, unmounts the FUSE mounts the job named to it, and only then lets go of
the job's locks (it holds them too). The mark names the job's pid and the
watcher's: a job has ended only when both are gone."""
import os
import secrets
import signal
import subprocess
import sys
import time

import blockdev

MARK = "QUORVEL_JOB"
# How long the watcher goes on ending the job's processes at most: Wine
# starts new ones while it is being ended, and a process killed in the middle
# of a slow write lets go of its files when the write is done.
SWEEP_SECONDS = 30


def marked(entry, proc="/proc"):
    """The pids of the processes whose environment holds entry, this one's
    aside."""
    found = []
    for pid in (p for p in os.listdir(proc) if p.isdigit()):
        if int(pid) == os.getpid():
            continue
        try:
            with open(os.path.join(proc, pid, "environ"), "rb") as f:
                if entry.encode() in f.read().split(b"\0"):
                    found.append(int(pid))
        except OSError:
            continue
    return sorted(found)


def command_name(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return "?"


def finished(pid):
    """Whether a process has let go of everything: gone, or a zombie. Its
    environment is unreadable a while before its files are closed."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (OSError, IndexError):
        return True


def sweep(entry):
    """Ends every process marked with entry, and waits until each has let go
    of its files; the names of those it ended."""
    ended = {}
    deadline = time.monotonic() + SWEEP_SECONDS
    quiet = 0
    while time.monotonic() < deadline and quiet < 3:
        found = marked(entry)
        quiet = 0 if found or not all(finished(pid) for pid in ended) else quiet + 1
        for pid in found:
            ended.setdefault(pid, command_name(pid))
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.05)
    return sorted(set(ended.values()))


def is_mounted(path):
    with open("/proc/self/mounts") as f:
        return any(len(line.split()) > 1 and line.split()[1] == path for line in f)


def unmount(path):
    """A lazy unmount: the FUSE program behind it may be gone."""
    for command in (["fusermount3", "-u", "-z", path], ["umount", "-l", path]):
        try:
            if subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
                return True
        except OSError:
            continue
    return False


def watch(pipe, entry, job, keep):
    """The watcher's life: the job's words on the pipe until its end, then
    the sweep."""
    for each in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE):
        signal.signal(each, signal.SIG_IGN)  # the job's signals are the job's to handle
    os.environ[MARK] = "watcher"  # the mark's value is not inherited by what this runs
    start = 3
    for fd in sorted(set(keep) | {pipe}):  # nothing of the job's but its locks
        os.closerange(start, fd)
        start = fd + 1
    os.closerange(start, os.sysconf("SC_OPEN_MAX"))
    null = os.open(os.devnull, os.O_RDWR)
    os.dup2(null, 0)
    os.dup2(null, 1)
    words = b""
    while True:
        part = os.read(pipe, 4096)
        if not part:
            break
        words += part
    lines = words.decode(errors="replace").splitlines()
    ended = sweep(entry)
    mounts = [line[len("mount "):] for line in lines if line.startswith("mount ")]
    cleared = [path for path in mounts if is_mounted(path) and unmount(path)]
    if "done" not in lines and (ended or cleared):
        try:
            os.write(2, ("the main job (pid %d) ended without its clean-up: stopped %s%s\n"
                         % (job, ", ".join(ended) or "nothing", "".join("; unmounted " + path for path in cleared)))
                     .encode())
        except OSError:
            pass


def mark_entry(job, watcher, token):
    return "%s=%d-%d-%s" % (MARK, job, watcher, token)


def has_ended(value):
    """Whether the job of a mark's value has ended: neither its pid nor its
    watcher's runs (a watcher still at its sweep is the job's end, not a
    leftover). A watcher's own mark names no job."""
    pids = [int(word) for word in value.split("-")[:-1] if word.isdigit()]
    return bool(pids) and all(finished(pid) for pid in pids)


def holds(pid, identities):
    """Whether process pid has open something of the identities
    (blockdev.identity)."""
    folder = "/proc/%d/fd" % pid
    try:
        fds = os.listdir(folder)
    except OSError:
        return False
    for fd in fds:
        try:
            if blockdev.identity(os.stat(os.path.join(folder, fd))) in identities:
                return True
        except OSError:
            continue
    return False


def leftovers(prefix, identities=()):
    """The processes left by main jobs that have ended, of the jobs that ran
    Wine in prefix or whose processes hold one of identities open (a
    target's): what stands in the way of a job there. Those of jobs
    elsewhere are the next job's there to clear and to name. pid -> name."""
    wine = ("WINEPREFIX=" + prefix).encode()
    jobs = {}  # mark's value -> {pid: whether it runs Wine in prefix}
    for pid in (p for p in os.listdir("/proc") if p.isdigit()):
        try:
            with open(os.path.join("/proc", pid, "environ"), "rb") as f:
                entries = f.read().split(b"\0")
        except OSError:
            continue
        for entry in entries:
            if entry.startswith(MARK.encode() + b"="):
                value = entry.split(b"=", 1)[1].decode(errors="replace")
                if has_ended(value):
                    jobs.setdefault(value, {})[int(pid)] = wine in entries
    found = {}
    for members in jobs.values():
        if any(members.values()) or any(holds(pid, set(identities)) for pid in members):
            found.update((pid, command_name(pid)) for pid in members)
    return found


class Supervisor:
    """The job's side: forks the watcher, which holds the locks held at that
    moment (keep: their descriptors), and marks this process's environment."""

    def __init__(self, keep=()):
        token = secrets.token_hex(8)
        read, self.pipe = os.pipe()  # both ends close on exec: no child holds the pipe open
        sys.stdout.flush()
        sys.stderr.flush()
        job = os.getpid()
        self.pid = os.fork()
        if self.pid == 0:
            try:
                os.close(self.pipe)
                watch(read, mark_entry(job, os.getpid(), token), job, set(keep))
            finally:
                os._exit(0)
        os.close(read)
        # Marked from here on: what the job starts names it and its watcher.
        self.entry = mark_entry(job, self.pid, token)
        os.environ[MARK] = self.entry.split("=", 1)[1]

    def tell(self, words):
        """Words to the watcher; a watcher that was ended on its own (kill
        of its pid) is said once, and the job goes on: the next job clears
        what this one may leave."""
        if self.pipe is None:
            return
        try:
            os.write(self.pipe, words)
        except BrokenPipeError:
            print("the main job's watcher (pid %d) was ended: if the job is killed now, what it started is "
                  "stopped by the next main job" % self.pid, file=sys.stderr, flush=True)
            os.close(self.pipe)
            self.pipe = None

    def mount(self, path):
        """A FUSE mount of the job's, unmounted if the job ends without it."""
        self.tell(("mount %s\n" % path).encode())

    def finish(self):
        """The job's own clean-up is done: the watcher checks, and ends."""
        self.tell(b"done\n")
        if self.pipe is not None:
            os.close(self.pipe)
            self.pipe = None
        if self.pid is not None:
            os.waitpid(self.pid, 0)
            self.pid = None
