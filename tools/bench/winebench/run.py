"""One run of the creator under Wine, started by the driver with its own
temporary directory and drive A: as the caller maps it, and the bench that
runs share: one display and the prefix."""
import os
import re
import shutil
import subprocess
import time

import product
from product import IDC_ACTION, IDC_STATUS, TITLE, WRITING

from . import prefix
from .display import Display
from .driver import Driver
from .drivewatch import DriveWatch
from .lock import hold_prefix
from .paths import DRIVER, PREFIX, PROGRAM, RAW_IMAGE, SCREENSHOTS, WINE_DIR, windows_path


# The driver's text of a window that did not answer within its time.
NO_ANSWER = "<no answer>"


def raw_image():
    """The image that the program carries, as the build made it."""
    with open(RAW_IMAGE, "rb") as f:
        return f.read()


def controls(state):
    """The dialog's controls in a state answer of the driver, by identifier."""
    return {int(ident): seen for ident, seen in state["dialog"]["controls"].items()}


def control(state, ident):
    """One control of the dialog in a state answer of the driver."""
    return state["dialog"]["controls"][str(ident)]


def blank_floppy(path):
    with open(path, "wb") as out:
        out.write(product.BLANK_BYTE * product.FLOPPY_BYTES)


class Run:
    def __init__(self, bench, name, drive="image", program=PROGRAM, temp=None, wine_version=None, debug=None):
        """temp: the program's temporary directory, a path here or a Windows
        path; by default a fresh folder of the run's own."""
        self.bench = bench
        self.work = os.path.join(WINE_DIR, "runs", name)
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.temp = temp if temp is not None else os.path.join(self.work, "temp")
        if temp is None:
            os.makedirs(self.temp)
        self.floppy = os.path.join(self.work, "floppy.img")
        self.program = program
        self.env = prefix.wine_environment(bench.display)
        self.trace = None
        self.watch_a = DriveWatch(PREFIX, prefix.drive_a_link())
        if debug:
            # WINEDEBUG channels for the program, e.g. "+vxd"; read with trace_text().
            self.env["WINEDEBUG"] = debug
            self.trace = os.path.join(self.work, "wine-debug.txt")
        self.watch_a.killed("at the start", prefix.stop_wineserver(self.env))
        self.map_drive(drive)
        self.driver = Driver(self.env, self.trace)
        self.set_wine_version(wine_version)

    def set_wine_version(self, version):
        """The Windows version Wine reports ("win98", ...) to the programs
        started from now on, or its default."""
        answer = self.driver.command("version " + (version or ""))
        if not answer.get("ok"):
            raise RuntimeError("cannot set the Windows version %r: %r" % (version, answer))

    def map_drive(self, drive):
        """drive: "image" (a fresh file of 1,474,560 bytes of 0xF6), "full"
        (/dev/full), "missing" (a link to nothing) or a path."""
        if drive == "image":
            blank_floppy(self.floppy)
            target = self.floppy
        elif drive == "full":
            target = "/dev/full"
        elif drive == "missing":
            target = self.floppy
            if os.path.exists(self.floppy):
                os.remove(self.floppy)
        else:
            target = drive
        prefix.map_drive_a(target)
        self.watch_a.mapped_now()

    def insert_floppy(self):
        blank_floppy(self.floppy)

    def floppy_bytes(self):
        with open(self.floppy, "rb") as f:
            return f.read()

    def launch(self, arguments=""):
        # A Windows path as it is, also behind \\?\ or \\.\.
        temp = self.temp if re.match(r"(\\\\[?.]\\)?[A-Za-z]:\\", self.temp) else windows_path(self.temp)
        self.watch_a.start(self.program)
        answer = self.driver.launch(temp, self.program, arguments)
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
                raise AssertionError("timed out waiting for %s; last state %r\n%s"
                                     % (what, state, self.watch_a.report()))
            time.sleep(0.05)

    def wait_for_dialog(self, timeout=30):
        return self.wait_for(lambda s: s["dialog"] is not None and s["dialog"]["title"] == TITLE,
                             timeout, "the dialog")

    def wait_for_box(self, timeout=30, after=None):
        """The first box that is up; with after, one other than that box."""
        other = after["window"] if after else None
        return self.wait_for(lambda s: len(s["boxes"]) > 0 and s["boxes"][0]["window"] != other,
                             timeout, "a message box")["boxes"][0]

    def wait_for_button(self, text, timeout=10):
        return self.wait_for(lambda s: s["dialog"] is not None and control(s, IDC_ACTION)["text"] == text,
                             timeout, "button %r" % text)

    def trace_text(self):
        with open(self.trace, errors="replace") as f:
            return f.read()

    def wait_for_status(self, text, timeout=60):
        self.wait_for(lambda s: s["dialog"] is not None and control(s, IDC_STATUS)["text"] == text,
                      timeout, "status %r" % text)
        # The driver reads the controls one after another: a reading taken
        # while the dialog changed them may pair the new status with the old
        # button. Once the status is there, the dialog has done the rest.
        return self.state()

    def click(self, control=IDC_ACTION):
        return self.driver.command("click %d" % control)

    def key(self, vk):
        return self.driver.command("key %d" % vk)

    def close_box(self):
        return self.driver.command("close")

    def close_the_box(self):
        """Alt+F4 on the box that is up."""
        return self.driver.command("box-close")

    def escape_the_box(self):
        """Esc on the box that is up."""
        return self.driver.command("box-escape")

    def answer(self, button):
        return self.driver.command("answer %d" % button)

    def watch(self, milliseconds, status=WRITING, freeze_at=-1):
        """Polls the title, bar and status while the copy runs; with
        freeze_at, the writer is frozen once the title reaches that percent."""
        return self.driver.command("watch %d %d %s" % (milliseconds, freeze_at, status),
                                   timeout=milliseconds / 1000 + 30)

    def follow(self, slice_milliseconds=250):
        """Watches the copy in slices and yields (answer, state) after each:
        the watch's answer (its reason, titles and bar positions) and the
        state it ended in. Ends after the slice in which the status leaves
        the in-progress text, a box is up or the program has ended. A dialog
        that does not answer for a while is waited for."""
        while True:
            answer = self.watch(slice_milliseconds)
            state = self.state()
            yield answer, state
            if state["boxes"]:
                return
            if state["dialog"] is None:
                if not self.running():
                    return
                time.sleep(0.05)
            elif control(state, IDC_STATUS)["text"] not in (WRITING, NO_ANSWER):
                return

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
        self.watch_a.killed("at the end", prefix.stop_wineserver(self.env))
        self.watch_a.stop()
        # The drive's path as its bytes, also when they are not UTF-8.
        with open(os.path.join(self.work, "drive-a.txt"), "w", errors="surrogateescape") as f:
            f.write(self.watch_a.report() + "\n")
        # Nothing of this run can reach the drive any more.
        prefix.unmap_drive_a()


class Bench:
    """The display and the prefix that runs share."""

    def __init__(self):
        self.xvfb = Display()
        self.display = None

    def start(self, display=None, who="a run of the Wine tests"):
        """display: one of the caller's to use instead of a private Xvfb."""
        hold_prefix(who)
        for path in (PROGRAM, DRIVER):
            if not os.path.exists(path):
                raise RuntimeError("missing %s: build first" % path)
        self.display = display or self.xvfb.start()
        prefix.ensure_prefix(self.display)

    def stop(self):
        prefix.stop_wineserver(prefix.wine_environment(self.display or ":0"))
        self.xvfb.stop()
