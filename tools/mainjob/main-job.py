#!/usr/bin/env python3
"""Runs the Quorvel Bootable Floppy Creator under Wine with drive A: mapped to
a 1.44 MB image file in the build folder, to a file of yours (--image) or to
a real floppy drive (--device), then checks that the floppy holds the image
that the program carries.

A device is reached through a pass-through (FUSE) that opens it for direct,
synchronous and exclusive access: each write the program makes has reached
the disk when it returns, each read-back reads the disk, and the disk's
errors show in the program's own boxes, with Retry.

With a display the program is yours to work. Without one it runs on a
private Xvfb: START is pressed for you, the progress is printed, a box of the
program is shown here and answered from standard input (abort, retry or
ignore; Abort when there is no answer), and CLOSE is pressed at the end.

The exit code is 0 only when the floppy ended up equal to the image and the
program ended with success; 1 when it did not or a device was refused; 2 for
a usage error; 128 plus the signal's number when interrupted (129 when the
terminal was closed)."""
import argparse
import errno
import os
import re
import signal
import subprocess
import sys
import termios
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.dirname(HERE)
TOP = os.path.dirname(TOOLS)
sys.path[:0] = [HERE, TOOLS, os.path.join(TOOLS, "bench")]
import blockdev  # noqa: E402
import exeimage  # noqa: E402
import product  # noqa: E402
import readback  # noqa: E402
import supervisor  # noqa: E402
import targets  # noqa: E402
from product import (CANCELLED, CHUNK, CHUNKS, CLOSE, FLOPPY_BYTES, IDABORT, IDC_ACTION, IDC_PROGRESS,  # noqa: E402
                     IDC_STATUS, IDIGNORE, IDOK, IDRETRY, IGNORED, PERCENTS, STOP, SUCCESS, WRITING)
from progress import Progress, duration  # noqa: E402
from winebench.lock import PrefixBusy, held_fds, hold_prefix  # noqa: E402
from winebench.paths import BUILD, PREFIX, PROGRAM, STOCK_BUILD, WINDOWS_BUILD, WINE_DIR  # noqa: E402
from winebench.run import NO_ANSWER, Bench, Run, control  # noqa: E402
from devicedrive import PassThrough  # noqa: E402
from winebench.simdrive import mounted, simulator_missing  # noqa: E402

SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
ANSWERS = {"a": IDABORT, "abort": IDABORT, "r": IDRETRY, "retry": IDRETRY, "i": IDIGNORE, "ignore": IDIGNORE}
BUTTON_NAMES = {IDOK: "OK", IDABORT: "Abort", IDRETRY: "Retry", IDIGNORE: "Ignore"}
COPY = "copy"
# A copy and the job's check on a drive with a real 1.44 MB drive's timing
# (the timed simulated drive): about 108 s and 56 s.
COPY_SECONDS, CHECK_SECONDS = 108, 56


class Interrupted(BaseException):
    """A signal to end: raised where the job is, so that every clean-up on
    the way out runs."""

    def __init__(self, number):
        super().__init__(number)
        self.number = number


def on_signal(number, frame):
    for each in SIGNALS:  # the clean-up is not to be cut short by a second one
        signal.signal(each, signal.SIG_IGN)
    raise Interrupted(number)


def hung_up():
    return on_signal(signal.SIGHUP, None)


class Terminal:
    """A standard stream on a terminal that may be closed: a write to a
    closed terminal fails with EIO, and is taken as its hangup, wherever the
    job is."""

    def __init__(self, stream):
        self.stream = stream

    def write(self, text):
        try:
            return self.stream.write(text)
        except OSError as error:
            if error.errno == errno.EIO:
                hung_up()
            raise

    def flush(self):
        try:
            self.stream.flush()
        except OSError as error:
            if error.errno == errno.EIO:
                hung_up()
            raise

    def __getattr__(self, name):
        return getattr(self.stream, name)


class Job:
    """What the job has done to the target so far, for the last word after an
    interruption."""

    def __init__(self):
        self.target = None
        self.stage = "preparing"
        self.percent = 0

    def disk_state(self):
        if self.target is None or self.stage == "preparing":
            return "nothing has been written"
        if self.stage == "copying":
            return ("%s may hold part of the image (the copy was at %d %%) and will not boot: run the job again "
                    "to write it whole" % (self.target, self.percent))
        return "the copy to %s had ended; its check was cut short" % self.target


JOB = Job()


def chunks_passed(percent):
    return CHUNKS if percent >= 100 else max(k for k, p in enumerate(PERCENTS) if p <= percent)


# The options whose value is the next word, also one that starts with a dash.
VALUED = ("--device", "--image")


def joined(argv):
    """argv with "--image -x.img" as "--image=-x.img": the file is the next
    word, whatever it looks like."""
    words = list(argv)
    for i, word in enumerate(words[:-1]):
        if word in VALUED and words[i + 1] is not None:
            words[i:i + 2] = [word + "=" + words[i + 1], None]
    return [word for word in words if word is not None]


def parse(argv):
    parser = argparse.ArgumentParser(prog="bash scripts/run.sh", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    target = parser.add_mutually_exclusive_group()
    target.add_argument("--device", metavar="DEV",
                        help="map drive A: to this block device, e.g. a USB floppy drive (/dev/sdX) or "
                             "/dev/fd0; it must hold exactly 1,474,560 bytes, be writable and be in use "
                             "nowhere; asks you to type YES first")
    target.add_argument("--image", metavar="FILE",
                        help="map drive A: to this plain file (made if missing; 1,474,560 bytes)")
    target.add_argument("--list", action="store_true",
                        help="list the block devices that can be a floppy (removable, or exactly 1,474,560 "
                             "bytes) and end")
    parser.add_argument("--any-size", action="store_true",
                        help="with --device or --image: also accept one larger than 1,474,560 bytes, whose "
                             "first 1,474,560 bytes the image then overwrites; a smaller one is always refused")
    parser.add_argument("--yes", action="store_true",
                        help="with --device: do not ask for YES (for scripts); every check still applies")
    parser.add_argument("--headless", action="store_true", help="use a private Xvfb even when a display is there")
    parser.add_argument("--version", action="store_true", help="print the creator's version and end")
    args = parser.parse_args(joined(argv))
    if args.any_size and not (args.device or args.image):
        parser.error("--any-size goes with --device or --image")
    if args.yes and not args.device:
        parser.error("--yes goes with --device only")
    return args


def creator_version():
    return product.version(os.path.join(TOP, "res", "Product.h"))


def list_devices():
    found = blockdev.candidates()
    if not found:
        print("no block device here is removable or holds exactly 1,474,560 bytes")
    for device in found:
        print(device.describe())
    return 0


def check_passthrough(target, packages):
    """Refuses a device when the pass-through cannot run; before the install
    only what the install cannot mend."""
    missing = simulator_missing(packages)
    if missing and os.geteuid() != 0:
        missing += ": run the job as root (sudo bash scripts/run.sh --device %s)" % target
    if missing:
        sys.exit("refused: the pass-through to %s cannot run here: %s" % (target, missing))


def confirm(device):
    print("WARNING: drive A: will be mapped to %s." % device.path)
    if device.size == FLOPPY_BYTES:
        print("Pressing START overwrites everything on it: all of its 1,474,560 bytes.")
    else:
        print("Pressing START overwrites its first 1,474,560 bytes of {:,} (and with them its partition table "
              "and file systems).".format(device.size))
    if ask("Type YES to go on: ") != "YES":
        sys.exit("not confirmed; nothing was done")


def ask(question):
    """The answer to a question on standard input, stripped. A terminal shows
    the answer and its new line as they are typed; piped ones are written
    out here, so that what follows starts a line of its own."""
    print(question, end="", flush=True)
    line = read_line()
    if not (sys.stdin and not sys.stdin.closed and sys.stdin.isatty()):
        print(line.strip(), flush=True)
    return line.strip()


def read_line():
    """A line of standard input; empty when there is none. The end of a
    terminal's input is its hangup when the terminal is gone."""
    if not sys.stdin or sys.stdin.closed:
        return ""
    line = sys.stdin.readline()
    if not line and sys.stdin.isatty() and terminal_closed(sys.stdin):
        hung_up()
    return line


def terminal_closed(stream):
    try:
        termios.tcgetattr(stream.fileno())
        return False
    except (termios.error, OSError):
        return True


def usage_error(message):
    print("bash scripts/run.sh: " + message, file=sys.stderr)
    sys.exit(2)


def check_build():
    if BUILD != STOCK_BUILD and not os.path.isfile(os.path.join(WINDOWS_BUILD, "build.ninja")):
        usage_error("QUORVEL_BUILD=%s holds no creator's build: make one with bash scripts/build.sh --image FILE"
                    % BUILD)


def prepare():
    """Installs what is missing and builds what the main job runs: the stock
    build, or the one QUORVEL_BUILD names (made by build.sh --image)."""
    subprocess.run(["bash", os.path.join(TOP, "scripts", "install-deps.sh"), "--main-job"], check=True)
    if BUILD == STOCK_BUILD:
        print("building the floppy image and the program (quick when nothing changed)", flush=True)
        subprocess.run(["bash", os.path.join(TOP, "scripts", "build.sh"), "--main-job"], check=True)
        return
    print("building the creator in %s (quick when nothing changed)" % BUILD, flush=True)
    subprocess.run(["cmake", "--build", WINDOWS_BUILD, "--target", "QuorvelFloppyCreator", "qvdriver"], check=True)
    print("the creator: %s" % PROGRAM)


def has_display():
    display = os.environ.get("DISPLAY")
    if not display:
        return False
    return subprocess.run(["xdpyinfo", "-display", display], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def plan(is_device):
    """What START sets going, and how long it takes."""
    if not is_device:
        return ["START: the program writes the image in %d chunks of 32 KiB and reads each back (phase %s), then "
                "this job compares the file with the image; on a file a few seconds." % (CHUNKS, COPY)]
    return ["START: the program writes the image in %d chunks of 32 KiB and reads each back (phase %s, about %s "
            "on a real 1.44 MB drive), then this job reads the whole disk once more and compares it with the "
            "image (phase %s, about %s): about %s in all." % (CHUNKS, COPY, duration(COPY_SECONDS), readback.PHASE,
                                                              duration(CHECK_SECONDS),
                                                              duration(COPY_SECONDS + CHECK_SECONDS))]


def clear_mounts():
    """The pass-through mounts left in the prefix's folder by jobs that have
    ended (this job holds the prefix: no other job runs there): unmounted,
    and said. Their FUSE programs end with them."""
    folder = os.path.join(WINE_DIR, "passthrough")
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        point = os.path.join(folder, name, "mnt")
        if not mounted(point):
            continue
        if supervisor.unmount(point):
            print("cleared %s, a FUSE mount left by a main job that has ended" % point)
        else:
            sys.exit("refused: %s is still mounted by a main job that has ended, and cannot be unmounted" % point)


def run_program(args, target, watcher, image):
    """The program's run on the target (None: the file run's own image). The
    job's exit code."""
    is_device = isinstance(target, targets.DeviceTarget)
    interactive = has_display() and not args.headless
    progress = Progress(sys.stdout)
    session = Bench()
    passthrough = None
    # The file run's image stays where it is when a device or file of yours is written.
    name = "main-job" if target is None else "main-job-other"
    try:
        session.start(os.environ["DISPLAY"] if interactive else None, who="the main job")
        drive = "image"
        if target:
            # Wine opens the very file the job checked and holds, whatever
            # its path names by then.
            drive = "/proc/%d/fd/%d" % (os.getpid(), target.fd)
        if is_device:
            folder = os.path.join(WINE_DIR, "passthrough", name)
            watcher.mount(os.path.join(folder, "mnt"))
            try:
                passthrough = PassThrough(folder, target.path)
            except RuntimeError as error:
                sys.exit("refused: %s" % error)
            drive = passthrough.path
        run = Run(session, name, drive=drive)
        path = target.path if target else run.floppy
        print("drive A: is %s%s" % (path, " (through %s)" % passthrough.path if passthrough else ""), flush=True)
        JOB.target = path
        written = readback.Written(path, passthrough)
        try:
            if interactive:
                run.driver.quit()
                print("\n".join(plan(is_device)))
                if target:
                    target.check_again("before START")
                print("starting the program on %s; press START, and close it when you are done" % session.display)
                JOB.stage = "copying"
                code, status = subprocess.run(["wine", PROGRAM], env=run.env).returncode, None
            else:
                code, status = headless_run(run, progress, passthrough, target)
        except Exception as error:  # Wine or the driver ended under the job
            progress.end_line()
            print("the program's Wine ended before the job did (%s); %s" % (error, JOB.disk_state()),
                  file=sys.stderr)
            return 1
        finally:
            run.finish()
        # A FUSE file (the simulated drive) keeps its time stamp: the bar
        # past 0 % says as much.
        anything = written.written() or JOB.percent > 0
    finally:
        if passthrough:
            passthrough.stop()
        session.stop()
    print("the program ended with exit code %d" % code)
    if not anything:
        print("%s: nothing was written to %s" % ("the dialog was closed without START" if interactive else
                                                 "the program wrote nothing", path))
        print("exit 1: nothing was written")
        return 1
    if target:
        target.check_again("after the copy")
    JOB.stage = "checking"
    same = readback.floppy_equals_image(path, image, is_device, progress)
    JOB.stage = "done"
    for line in progress.summary():
        print(line)
    exit_code, why = outcome(code, status, same, interactive)
    print("exit %d: %s" % (exit_code, why))
    return exit_code


def outcome(code, status, same, interactive):
    """The job's exit code from the program's exit code, its last status
    (None when the dialog was yours) and the job's check, and why."""
    if code != 0:
        return 1, "the program ended with exit code %d" % code
    if not same:
        return 1, "the floppy differs from the image the program carries"
    if interactive or status == SUCCESS:
        return 0, "the floppy equals the image the program carries%s" % (
            "" if interactive else ", and the program said it succeeded")
    ignored = re.fullmatch(re.escape(IGNORED).replace("%ld", r"(\d+)"), status or "")
    if ignored:
        count = int(ignored.group(1))
        return 1, "the program finished with %d ignored error%s (the floppy equals the image)" % (
            count, "" if count == 1 else "s")
    if status == CANCELLED:
        return 1, "the copy was cancelled (the floppy equals the image all the same)"
    return 1, "the program did not say it succeeded (its status: %s)" % (status or "none")


def phase_of(passthrough):
    if passthrough is None:
        return "writing and reading back"
    log = passthrough.log()
    if not log:
        return "opening the drive"
    return {"write": "writing", "read": "reading back"}[log[-1]["op"]] + " chunk %d" % (log[-1]["offset"] // CHUNK)


def answer_box(run, box, progress):
    """Shows the program's box here and answers it from standard input;
    Abort (or OK) when there is no answer. The button pressed."""
    progress.end_line()
    progress.pause()
    print("the program's box: %s" % " ".join(box["text"].split()))
    if box["buttons"] == [IDOK]:
        choice = IDOK
    else:
        choice = ANSWERS.get(ask("Abort, Retry or Ignore? [a/r/i] ").lower(), IDABORT)
    print("answering %s" % BUTTON_NAMES[choice], flush=True)
    run.answer(choice)
    run.wait_for(lambda s: not s["boxes"] or s["boxes"][0]["window"] != box["window"], 10, "the box to close")
    progress.resume()
    return choice


def headless_run(run, progress, passthrough, target):
    """START, the progress until the program ends its copy, the boxes on the
    way, CLOSE. The program's exit code, and its last status."""
    run.launch()
    run.wait_for_dialog()
    print("no display: running on a private Xvfb (%s); the dialog is up" % run.bench.display)
    shots = [run.screenshot("main-idle")]
    print("\n".join(plan(passthrough is not None)))
    if target:
        target.check_again("before START")
    print("pressing START", flush=True)
    progress.begin(COPY, FLOPPY_BYTES)
    JOB.stage = "copying"
    run.click()
    run.wait_for(lambda s: s["boxes"] or control(s, IDC_STATUS)["text"] == WRITING, 10, "the copy to start")
    while True:
        for seen, state in run.follow():
            if seen.get("positions"):
                JOB.percent = seen["positions"][-1]
                progress.show(JOB.percent, chunks_passed(JOB.percent) * CHUNK, phase_of(passthrough))
        if not state["boxes"]:
            break
        if answer_box(run, state["boxes"][0], progress) == IDABORT:
            try:
                run.wait_for(lambda s: s["dialog"] is None or control(s, IDC_STATUS)["text"] != WRITING, 5,
                             "the copy to end")
            except AssertionError:
                pass  # an Abort before the first chunk leaves the status as it was
            break
    # The last reading may have caught the dialog halfway through its change
    # at the end: its bar, read afresh, says how far the copy got.
    final = run.state()
    if final["dialog"] is not None and control(final, IDC_PROGRESS).get("pos", JOB.percent) != JOB.percent:
        JOB.percent = control(final, IDC_PROGRESS)["pos"]
        progress.show(JOB.percent, chunks_passed(JOB.percent) * CHUNK, phase_of(passthrough))
    progress.finish()
    status = None
    state = run.wait_for(lambda s: s["dialog"] is None or control(s, IDC_STATUS)["text"] != NO_ANSWER, 30,
                         "the dialog to answer")
    if state["dialog"] is not None:
        shots.append(run.screenshot("main-finished"))
        status = control(state, IDC_STATUS)["text"]
        print("status: %s" % status)
        if control(state, IDC_ACTION)["text"] == STOP:  # the run was given up: STOP, then CLOSE
            run.click()
            run.wait_for_button(CLOSE)
        print("pressing CLOSE")
        run.click()
    code = run.wait_exit(timeout=60)
    print("screenshots: %s" % ", ".join(shots))
    return code, status


def clear_leftovers(args):
    """Ends what main jobs that have ended (their watcher with them) left
    running in this job's prefix or on its target, and says so."""
    named = set()
    try:
        if args.device or args.image:
            named.add(blockdev.identity(os.stat(args.device or args.image)))
    except OSError:
        pass  # nothing there yet; the checks say what is wrong
    left = supervisor.leftovers(PREFIX, named)
    for pid in left:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + supervisor.SWEEP_SECONDS
    while any(not supervisor.finished(pid) for pid in left) and time.monotonic() < deadline:
        time.sleep(0.05)  # a pass-through lets go of its device only once it has ended
    if left:
        print("stopped %d processes left by main jobs that have ended: %s"
              % (len(left), ", ".join(sorted(set(left.values())))), flush=True)


def main(argv):
    args = parse(argv)
    if args.version:
        print("Quorvel Bootable Floppy Creator %s" % creator_version())
        return 0
    if args.list:
        return list_devices()
    check_build()
    if args.device:
        check_passthrough(args.device, packages=False)
    try:
        hold_prefix("the main job")
    except PrefixBusy as error:
        sys.exit("refused: %s" % error)
    except OSError as error:
        sys.exit("refused: the Wine prefix's lock %s cannot be taken: %s" % (error.filename, error.strerror))
    clear_leftovers(args)
    clear_mounts()
    target, exists = None, True
    if args.device:
        target = targets.DeviceTarget(args.device, args.any_size, (STOCK_BUILD, BUILD))
        device = target.check()
        if args.yes:
            print("--yes given: writing to %s without asking" % device.path)
        else:
            confirm(device)
    elif args.image:
        target = targets.FileTarget(os.path.abspath(args.image), args.any_size, (STOCK_BUILD, BUILD))
        exists = target.check()
    # From here on nothing that the job starts outlives it.
    watcher = supervisor.Supervisor(keep=held_fds())
    blockdev.OURS = watcher.entry
    try:
        prepare()
        if args.device:  # still free after the build, and the install brought the pass-through's packages
            check_passthrough(args.device, packages=True)
            target.check(quiet=True)
        elif not exists:
            target.make()
        elif args.image:
            target.check_held("after the build")
        try:
            image = exeimage.embedded_image(PROGRAM)
        except exeimage.NotACreator as error:
            sys.exit("%s: %s" % (PROGRAM, error))
        return run_program(args, target, watcher, image)
    finally:
        watcher.finish()


def interrupted(number):
    name = signal.Signals(number).name
    try:
        print("\ninterrupted by %s: whatever the job had started is stopped; %s"
              % (name, JOB.disk_state()), file=sys.stderr)
        sys.stdout.flush()
    except BaseException:  # a closed terminal takes no last word
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.dup2(devnull, 2)
    return 128 + number


if __name__ == "__main__":
    for each in SIGNALS:
        signal.signal(each, on_signal)
    sys.stdout.reconfigure(errors="surrogateescape")  # a name that is not UTF-8 printed as its bytes
    sys.stdout, sys.stderr = Terminal(sys.stdout), Terminal(sys.stderr)
    try:
        code = main(sys.argv[1:])
    except Interrupted as signalled:
        code = interrupted(signalled.number)
    sys.exit(code)
