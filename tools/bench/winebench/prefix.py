"""The Wine prefix, made once per clone and copied for each test module,
its processes, and what drive A: is."""
import fcntl
import os
import select
import shutil
import signal
import subprocess
import time

from .paths import CLONE_PREFIX, PREFIX

MARLETT = "/usr/share/wine/fonts/marlett.ttf"  # from Debian's fonts-wine


def wine_environment(display, prefix=PREFIX):
    env = dict(os.environ)
    env.update({
        "WINEPREFIX": prefix,
        "WINEARCH": "win32",
        "WINEDLLOVERRIDES": "mscoree,mshtml=",
        "WINEDEBUG": env.get("QUORVEL_WINEDEBUG", "-all"),
        "DISPLAY": display,
    })
    return env


def wine_quietly(env, *args):
    """Runs a Wine command whose output and failure do not matter."""
    subprocess.run(list(args), env=env, check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


READY = ".quorvel-ready-marlett"
# Wine's own modules, which it never writes while it runs: a copy of the
# prefix links them instead of copying 500 MB.
LINKED = tuple(os.path.join("drive_c", "windows", folder) + os.sep for folder in ("system32", "winsxs"))


def make_clone_prefix(display):
    """Makes the clone's prefix once: a virtual desktop, so that title bars
    are drawn, and no drive A: until a run maps one. One maker at a time;
    the others wait for it."""
    os.makedirs(os.path.dirname(CLONE_PREFIX), exist_ok=True)
    with open(CLONE_PREFIX + ".making", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(os.path.join(CLONE_PREFIX, READY)):
            return
        print("making the Wine prefix in %s (once; about 15 s)" % CLONE_PREFIX, flush=True)
        shutil.rmtree(CLONE_PREFIX, ignore_errors=True)
        env = wine_environment(display, CLONE_PREFIX)
        subprocess.run(["wine", "wineboot", "-i"], env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for key, name, value in [("HKCU\\Software\\Wine\\Explorer", "Desktop", "Default"),
                                 ("HKCU\\Software\\Wine\\Explorer\\Desktops", "Default", "640x400")]:
            subprocess.run(["wine", "reg", "add", key, "/v", name, "/d", value, "/f"], env=env,
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Debian's Wine does not load the fonts of its own fonts-wine folder: without
        # Marlett the caption buttons come out as the letters 0, 1 and r.
        fonts = os.path.join(CLONE_PREFIX, "drive_c", "windows", "Fonts")
        os.makedirs(fonts, exist_ok=True)
        shutil.copy(MARLETT, fonts)
        subprocess.run(["wineserver", "-w"], env=env, check=False)
        open(os.path.join(CLONE_PREFIX, READY), "w").close()


def copy_prefix():
    """PREFIX anew as a copy of the clone's prefix, with no drive A:, by the
    holder of its lock: a Wine started meanwhile on the path would make a
    prefix of its own there."""
    if PREFIX == CLONE_PREFIX:
        raise RuntimeError("the clone's prefix is no copy: %s" % PREFIX)

    def place(source, target):
        if os.path.relpath(source, CLONE_PREFIX).startswith(LINKED):
            os.link(source, target)
        else:
            shutil.copy2(source, target)
    partial = PREFIX + ".partial"
    for path in (partial, PREFIX):
        shutil.rmtree(path, ignore_errors=True)
    with open(CLONE_PREFIX + ".making", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_SH)
        shutil.copytree(CLONE_PREFIX, partial, symlinks=True, copy_function=place)
    os.rename(partial, PREFIX)
    unmap_drive_a()


def ensure_prefix(display):
    """The prefix that the runs use: the clone's, made once, or a test
    module's copy of it, made at the module's start (fresh_module_prefix)."""
    make_clone_prefix(display)
    if PREFIX != CLONE_PREFIX and not os.path.exists(os.path.join(PREFIX, READY)):
        copy_prefix()


def prefix_processes(prefix=PREFIX, among=None):
    """The pids of the processes of a Wine prefix (its wineserver and every
    Wine process), known by their environment; among: the pids to look at,
    by default all."""
    mark = ("WINEPREFIX=" + prefix).encode()
    found = []
    if among is None:
        among = [int(name) for name in os.listdir("/proc") if name.isdigit()]
    for pid in among:
        if pid == os.getpid():
            continue
        try:
            with open("/proc/%d/environ" % pid, "rb") as f:
                if mark in f.read().split(b"\0"):
                    found.append(pid)
        except OSError:
            pass
    return found


def _wait_gone(prefix, seconds):
    deadline = time.monotonic() + seconds
    pids = prefix_processes(prefix)
    while pids and time.monotonic() < deadline:
        time.sleep(0.02)
        pids = prefix_processes(prefix)
    return pids


def command_line(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return ""


def _kill(pid, prefix):
    """SIGKILL to pid if it is still a process of prefix: checked through a
    pidfd, which stays with that process. What it was, or None."""
    try:
        pidfd = os.pidfd_open(pid)
    except OSError:
        return None
    try:
        what = command_line(pid)
        if prefix_processes(prefix, [pid]):
            signal.pidfd_send_signal(pidfd, signal.SIGKILL)
            return "pid %d %s" % (pid, what)
    except OSError:
        pass
    finally:
        os.close(pidfd)
    return None


def _end_server(prefix):
    """What wineserver -k does, SIGINT to the prefix's wineserver (which
    ends its processes, saves the registry and ends), but waited for
    through a pidfd rather than by polling its lock at growing intervals."""
    for pid in prefix_processes(prefix):
        words = command_line(pid).split(" ")
        # Debian's is wineserver32 or wineserver64; not a wineserver -k or -w.
        if not os.path.basename(words[0]).startswith("wineserver") or {"-k", "-w"} & set(words):
            continue
        try:
            pidfd = os.pidfd_open(pid)
        except OSError:
            continue
        try:
            if prefix_processes(prefix, [pid]):
                signal.pidfd_send_signal(pidfd, signal.SIGINT)
                select.select([pidfd], [], [], 15)
        except OSError:
            pass
        finally:
            os.close(pidfd)


def stop_wineserver(env):
    """Ends every Wine process of the prefix, and waits until they are gone:
    the wineserver's end only means that it gave them 2 s. A run starts
    only once nothing of the last one is left that could still act.
    Returns what had to be killed."""
    prefix = env["WINEPREFIX"]
    _end_server(prefix)
    # Also a server that the environment does not name as this prefix's.
    wine_quietly(env, "wineserver", "-k")
    wine_quietly(env, "wineserver", "-w")
    killed = [_kill(pid, prefix) for pid in _wait_gone(prefix, 10)]
    left = _wait_gone(prefix, 10)
    if left:
        raise RuntimeError("processes %s of the Wine prefix %s outlived the wineserver and SIGKILL"
                           % (left, prefix))
    return [what for what in killed if what]


def set_native_dll(env, program, dll=None, version=None):
    """Makes Wine load dll, a PE DLL copied into the prefix's system32 under
    its own file name, in place of its own module of that name, for program
    (an .exe's file name) alone, and report version ("win98", ...) to it.
    Wine's own file of that name is kept aside and put back when a later
    call, without dll, takes back what this one did for program."""
    key = "HKCU\\Software\\Wine\\AppDefaults\\" + program
    marker = os.path.join(PREFIX, ".native-dll-" + program)
    system32 = os.path.join(PREFIX, "drive_c", "windows", "system32")
    if os.path.exists(marker):
        with open(marker) as f:
            installed = f.read().strip()
        wine_quietly(env, "wine", "reg", "delete", key, "/f")
        kept = os.path.join(PREFIX, ".wine-own-" + installed)
        if os.path.exists(kept):
            os.replace(kept, os.path.join(system32, installed))
        elif os.path.exists(os.path.join(system32, installed)):
            os.remove(os.path.join(system32, installed))
        os.remove(marker)
    if not dll:
        return
    name = os.path.basename(dll)
    target = os.path.join(system32, name)
    if os.path.exists(target):
        os.replace(target, os.path.join(PREFIX, ".wine-own-" + name))
    shutil.copy(dll, target)
    with open(marker, "w") as f:
        f.write(name)
    subprocess.run(["wine", "reg", "add", key + "\\DllOverrides", "/v", name, "/d", "native", "/f"], env=env,
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if version:
        subprocess.run(["wine", "reg", "add", key, "/v", "Version", "/d", version, "/f"], env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def drive_a_link():
    return os.path.join(PREFIX, "dosdevices", "a::")


def unmap_drive_a():
    for name in ("a::", "a:"):
        link = os.path.join(PREFIX, "dosdevices", name)
        if os.path.lexists(link):
            os.remove(link)


def map_drive_a(target):
    """Drive A: becomes the raw device target: a file, a device node or a
    path to nothing."""
    unmap_drive_a()
    os.symlink(target, os.path.join(PREFIX, "dosdevices", "a::"))
