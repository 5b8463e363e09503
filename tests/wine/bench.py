"""The Wine test bench: a private Xvfb display, a Wine prefix made once per
build folder, drive A: mapped to a file, /dev/full or nothing, and the
test-only driver that works the program's windows from outside."""
import json
import os
import select
import shutil
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
BUILD = os.environ.get("QUORVEL_BUILD", os.path.join(TOP, "build"))
WINDOWS_BUILD = os.path.join(BUILD, "windows")
PROGRAM = os.path.join(WINDOWS_BUILD, "src", "QuorvelFloppyCreator.exe")
DRIVER = os.path.join(WINDOWS_BUILD, "tests", "wine", "qvdriver.exe")
RAW_IMAGE = os.path.join(BUILD, "native", "image", "FloppyImage.img")
PACKED_IMAGE = os.path.join(BUILD, "native", "image", "FloppyImage.gzp")
WINE_DIR = os.path.join(BUILD, "wine")
PREFIX = os.path.join(WINE_DIR, "prefix")
SCREENSHOTS = os.path.join(WINE_DIR, "screenshots")
FLOPPY_BYTES = 1474560
MARLETT = "/usr/share/wine/fonts/marlett.ttf"  # from Debian's fonts-wine

TITLE = "Quorvel(c) Bootable Floppy Creator"
CAPTION = "Bootable Floppy Creator Error"
WARNING = "WARNING! All existing data on floppy disk will be overwritten."
PROMPT = ("Please insert an empty floppy disk to the drive A:\r\n"
          "and click 'Start' to begin bootable floppy disk creation.")
WRITING = "Creation of Quorvel(c) floppy bootable disk is in progress..."
SUCCESS = "Bootable Floppy Disk has been successfully created."
CANCELLED = "Operation cancelled."
UNPACK_FAILED = "Unknown error occured while unpacking disk image."

IDOK, IDCANCEL, IDABORT, IDRETRY, IDIGNORE = 1, 2, 3, 4, 5
VK_RETURN, VK_ESCAPE = 0x0D, 0x1B


def raw_image():
    """The image that the program carries, as the build made it."""
    with open(RAW_IMAGE, "rb") as f:
        return f.read()


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Display:
    """A private Xvfb server on a free display number, stopped by its pid."""

    def __init__(self):
        self.process = None
        self.name = None

    def start(self):
        for number in range(80, 200):
            if os.path.exists("/tmp/.X%d-lock" % number) or os.path.exists("/tmp/.X11-unix/X%d" % number):
                continue
            process = subprocess.Popen(
                ["Xvfb", ":%d" % number, "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for _ in range(100):
                if os.path.exists("/tmp/.X11-unix/X%d" % number):
                    self.process, self.name = process, ":%d" % number
                    return self.name
                if process.poll() is not None:
                    break
                time.sleep(0.05)
            if process.poll() is None:
                process.kill()
                process.wait()
        raise RuntimeError("no free X display")

    def stop(self):
        if self.process:
            self.process.terminate()
            self.process.wait()
            self.process = None


def wine_environment(display):
    env = dict(os.environ)
    env.update({
        "WINEPREFIX": PREFIX,
        "WINEARCH": "win32",
        "WINEDLLOVERRIDES": "mscoree,mshtml=",
        "WINEDEBUG": env.get("QUORVEL_WINEDEBUG", "-all"),
        "DISPLAY": display,
    })
    return env


def ensure_prefix(display):
    """Makes the Wine prefix once per build folder: a virtual desktop, so that
    title bars are drawn, and no drive A: until a test maps one."""
    marker = os.path.join(PREFIX, ".quorvel-ready-marlett")
    if os.path.exists(marker):
        return
    print("making the Wine prefix in %s (once; about 15 s)" % PREFIX, flush=True)
    shutil.rmtree(PREFIX, ignore_errors=True)
    os.makedirs(WINE_DIR, exist_ok=True)
    env = wine_environment(display)
    subprocess.run(["wine", "wineboot", "-i"], env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for key, name, value in [("HKCU\\Software\\Wine\\Explorer", "Desktop", "Default"),
                             ("HKCU\\Software\\Wine\\Explorer\\Desktops", "Default", "640x400")]:
        subprocess.run(["wine", "reg", "add", key, "/v", name, "/d", value, "/f"], env=env,
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # Debian's Wine does not load the fonts of its own fonts-wine folder: without
    # Marlett the caption buttons come out as the letters 0, 1 and r.
    fonts = os.path.join(PREFIX, "drive_c", "windows", "Fonts")
    os.makedirs(fonts, exist_ok=True)
    shutil.copy(MARLETT, fonts)
    subprocess.run(["wineserver", "-w"], env=env, check=False)
    open(marker, "w").close()


class Driver:
    """One run of the test driver under Wine."""

    def __init__(self, env, trace=None):
        """trace: a file that takes Wine's debug output of the driver and of
        the program it launches (they share the driver's standard error)."""
        self.env = env
        self.trace = open(trace, "w") if trace else None
        self.process = subprocess.Popen(["wine", DRIVER], env=env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=self.trace or subprocess.DEVNULL,
                                        text=True, bufsize=1)

    def command(self, line, timeout=30):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        if not ready:
            raise TimeoutError("driver gave no answer to %r" % line)
        answer = self.process.stdout.readline()
        if not answer:
            raise RuntimeError("driver ended during %r" % line)
        return json.loads(answer)

    def quit(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.write("quit\n")
                self.process.stdin.flush()
                self.process.wait(timeout=10)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()
        if self.trace:
            self.trace.close()
            self.trace = None


class Run:
    """The program under test, started by the driver with its own temporary
    directory and drive A: as the test maps it."""

    def __init__(self, bench, name, drive="image", program=PROGRAM, temp=None, wine_version=None, debug=None):
        self.bench = bench
        self.work = os.path.join(WINE_DIR, "runs", name)
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.temp = temp if temp is not None else os.path.join(self.work, "temp")
        if temp is None:
            os.makedirs(self.temp)
        self.floppy = os.path.join(self.work, "floppy.img")
        self.program = program
        self.env = wine_environment(bench.display)
        self.trace = None
        if debug:
            # WINEDEBUG channels for the program, e.g. "+vxd"; read with trace_text().
            self.env["WINEDEBUG"] = debug
            self.trace = os.path.join(self.work, "wine-debug.txt")
        subprocess.run(["wineserver", "-k"], env=self.env, check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.set_wine_version(wine_version)
        self.map_drive(drive)
        self.driver = Driver(self.env, self.trace)

    def set_wine_version(self, version):
        if version:
            args = ["reg", "add", "HKCU\\Software\\Wine", "/v", "Version", "/d", version, "/f"]
        else:
            args = ["reg", "delete", "HKCU\\Software\\Wine", "/v", "Version", "/f"]
        subprocess.run(["wine"] + args, env=self.env, check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def map_drive(self, drive):
        """drive: "image" (a fresh file of 1,474,560 bytes of 0xF6), "full"
        (/dev/full), "missing" (a link to nothing) or a path."""
        link = os.path.join(PREFIX, "dosdevices", "a::")
        if os.path.lexists(link):
            os.remove(link)
        mount = os.path.join(PREFIX, "dosdevices", "a:")
        if os.path.lexists(mount):
            os.remove(mount)
        if drive == "image":
            with open(self.floppy, "wb") as out:
                out.write(b"\xF6" * FLOPPY_BYTES)
            target = self.floppy
        elif drive == "full":
            target = "/dev/full"
        elif drive == "missing":
            target = self.floppy
            if os.path.exists(self.floppy):
                os.remove(self.floppy)
        else:
            target = drive
        os.symlink(target, link)

    def insert_floppy(self):
        with open(self.floppy, "wb") as out:
            out.write(b"\xF6" * FLOPPY_BYTES)

    def floppy_bytes(self):
        with open(self.floppy, "rb") as f:
            return f.read()

    def launch(self):
        answer = self.driver.command("launch %s|\"%s\"" % (windows_path(self.temp), windows_path(self.program)))
        if "pid" not in answer:
            raise RuntimeError("cannot launch: %r" % answer)
        return answer

    def state(self):
        return self.driver.command("state")

    def wait_for(self, predicate, timeout=30, what="condition"):
        deadline = time.time() + timeout
        while True:
            state = self.state()
            if predicate(state):
                return state
            if time.time() > deadline:
                raise AssertionError("timed out waiting for %s; last state %r" % (what, state))
            time.sleep(0.05)

    def wait_for_dialog(self, timeout=30):
        return self.wait_for(lambda s: s["dialog"] is not None and s["dialog"]["title"] == TITLE,
                             timeout, "the dialog")

    def wait_for_box(self, timeout=30, after=None):
        """The first box that is up; with after, one other than that box."""
        other = after["window"] if after else None
        return self.wait_for(lambda s: len(s["boxes"]) > 0 and s["boxes"][0]["window"] != other,
                             timeout, "a message box")["boxes"][0]

    def trace_text(self):
        with open(self.trace, errors="replace") as f:
            return f.read()

    def wait_for_status(self, text, timeout=60):
        return self.wait_for(lambda s: s["dialog"] is not None and s["dialog"]["controls"]["1002"]["text"] == text,
                             timeout, "status %r" % text)

    def click(self, control=1000):
        return self.driver.command("click %d" % control)

    def key(self, vk):
        return self.driver.command("key %d" % vk)

    def close_box(self):
        return self.driver.command("close")

    def answer(self, button):
        return self.driver.command("answer %d" % button)

    def watch(self, milliseconds, status=WRITING, freeze_at=-1):
        """Polls the title, bar and status while the copy runs; with
        freeze_at, the writer is frozen once the title reaches that percent."""
        return self.driver.command("watch %d %d %s" % (milliseconds, freeze_at, status),
                                   timeout=milliseconds / 1000 + 30)

    def thaw(self):
        return self.driver.command("thaw")

    def hold(self, path):
        """Opens a file from the driver's process without sharing."""
        return self.driver.command("hold " + windows_path(path))

    def release(self):
        return self.driver.command("release")

    def wait_exit(self, timeout=30):
        answer = self.driver.command("wait-exit %d" % int(timeout * 1000), timeout=timeout + 30)
        if answer.get("running"):
            raise AssertionError("the program is still running")
        code = answer["exit"]
        return code - (1 << 32) if code >= 1 << 31 else code

    def running(self):
        return self.driver.command("wait-exit 0").get("running", False)

    def temp_files(self):
        return sorted(os.listdir(self.temp)) if os.path.isdir(self.temp) else []

    def screenshot(self, name):
        self.driver.command("activate")
        time.sleep(0.2)  # the title bar is drawn anew
        os.makedirs(SCREENSHOTS, exist_ok=True)
        path = os.path.join(SCREENSHOTS, name + ".png")
        subprocess.run(["import", "-display", self.bench.display, "-window", "root",
                        "-crop", "640x400+0+0", path], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return path

    def finish(self):
        try:
            if self.running():
                self.driver.command("kill")
        except Exception:
            pass
        self.driver.quit()
        subprocess.run(["wineserver", "-k"], env=self.env, check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Bench:
    def __init__(self):
        self.xvfb = Display()
        self.display = None

    def start(self):
        for path in (PROGRAM, DRIVER, RAW_IMAGE):
            if not os.path.exists(path):
                raise RuntimeError("missing %s: build first" % path)
        self.display = self.xvfb.start()
        ensure_prefix(self.display)

    def stop(self):
        subprocess.run(["wineserver", "-k"], env=wine_environment(self.display or ":0"), check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.xvfb.stop()


SIMULATOR = os.path.join(HERE, "floppysim.py")
DEBIAN_PYTHON = "/usr/bin/python3"  # the one with Debian's fusepy


def simulator_missing():
    """Why the simulated drive cannot run here, or None."""
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse"
    if shutil.which("fusermount3") is None:
        return "no fusermount3 (Debian package fuse3)"
    if subprocess.run([DEBIAN_PYTHON, "-c", "import fusepy"], stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL).returncode != 0:
        return "no fusepy for %s (Debian package python3-fusepy)" % DEBIAN_PYTHON
    if os.geteuid() != 0:
        return "mounting the simulated drive needs root"
    return None


class SimulatedDrive:
    """The floppy drive simulator (floppysim.py) mounted in folder; map its
    path behind drive A:. stop() unmounts it, also after a failed test."""

    def __init__(self, folder, **config):
        self.folder = folder
        self.mount = os.path.join(folder, "mnt")
        self.backing = os.path.join(folder, "backing.img")
        self.path = os.path.join(self.mount, "floppy.img")
        os.makedirs(self.mount, exist_ok=True)
        if os.path.exists(self.backing):
            os.remove(self.backing)
        self.output = open(os.path.join(folder, "simulator.txt"), "w")
        self.process = subprocess.Popen([DEBIAN_PYTHON, SIMULATOR, self.mount, self.backing],
                                        stdout=self.output, stderr=subprocess.STDOUT)
        for _ in range(200):
            if os.path.exists(self.path) and os.path.getsize(self.path) == FLOPPY_BYTES:
                break
            if self.process.poll() is not None:
                raise RuntimeError("the simulator ended: see %s" % self.output.name)
            time.sleep(0.05)
        else:
            self.stop()
            raise RuntimeError("the simulator did not mount")
        if config:
            self.steer(**config)

    def steer(self, **change):
        """Changes the drive: bad_writes, weak_writes, bad_reads (sector ->
        count, -1 for always), write_protected, no_disk, timed, clear_log."""
        with open(os.path.join(self.mount, "control"), "w") as control:
            control.write(json.dumps(change))

    def log(self):
        with open(os.path.join(self.mount, "log")) as f:
            return [json.loads(line) for line in f if line.strip()]

    def contents(self):
        with open(self.backing, "rb") as f:
            return f.read()

    def stop(self):
        if self.process is None:
            return
        subprocess.run(["fusermount3", "-u", self.mount], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            subprocess.run(["fusermount3", "-u", "-z", self.mount], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        self.process = None
        self.output.close()


def variant(name):
    """A test build of the program: \"without-image\" or \"damaged-image\"."""
    return os.path.join(WINDOWS_BUILD, "tests", "wine", "QuorvelFloppyCreator-%s.exe" % name)


_bench = None


def shared_bench():
    """One display and prefix for every test of this process."""
    global _bench
    if _bench is None:
        import atexit
        _bench = Bench()
        _bench.start()
        atexit.register(_bench.stop)
    return _bench


BANNER = "Quorvel bootable floppy: boot sector started."


def boot_serial_output(image, seconds=20):
    """Boots a floppy image in qemu-system-i386 with no display and returns
    what it wrote to COM1 once the banner is there or the time is up."""
    out = image + ".serial"
    if os.path.exists(out):
        os.remove(out)
    process = subprocess.Popen(
        ["qemu-system-i386", "-drive", "file=%s,format=raw,if=floppy,readonly=on" % image, "-boot", "a",
         "-display", "none", "-serial", "file:" + out, "-no-reboot", "-monitor", "none"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    text = ""
    deadline = time.time() + seconds
    try:
        while time.time() < deadline:
            if os.path.exists(out):
                with open(out, errors="replace") as f:
                    text = f.read()
                if BANNER in text:
                    break
            time.sleep(0.2)
    finally:
        process.kill()
        process.wait()
    return text
