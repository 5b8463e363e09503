#!/usr/bin/env python3
"""Runs the Quorvel Bootable Floppy Creator under Wine with drive A: mapped to
a 1.44 MB image file in the build folder, to a file of yours (--image) or to
a real floppy drive (--device), then checks that the floppy holds the
embedded image.

With a display the program is yours to work. Without one it runs on a
private Xvfb: START is pressed for you, the progress is printed, CLOSE is
pressed at the end and the screenshots are named.

The exit code is 0 only when the floppy ended up equal to the image and the
program ended with 0."""
import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import blockdev  # noqa: E402
from product import CLOSE, FLOPPY_BYTES, IDABORT, IDC_ACTION, IDC_STATUS, STOP, SUCCESS, WRITING  # noqa: E402
from winebench.paths import PROGRAM  # noqa: E402
from winebench.run import Bench, Run, control, raw_image  # noqa: E402


def parse(argv):
    parser = argparse.ArgumentParser(prog="bash scripts/run.sh", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    target = parser.add_mutually_exclusive_group()
    target.add_argument("--device", metavar="DEV",
                        help="map drive A: to this block device, e.g. a USB floppy drive (/dev/sdX) or "
                             "/dev/fd0; it must hold exactly 1,474,560 bytes and be mounted nowhere; asks "
                             "you to type YES first")
    target.add_argument("--image", metavar="FILE",
                        help="map drive A: to this plain file (made if missing; 1,474,560 bytes)")
    target.add_argument("--list", action="store_true",
                        help="list the block devices that can be a floppy (removable, or exactly 1,474,560 "
                             "bytes) and end")
    parser.add_argument("--any-size", action="store_true",
                        help="with --device or --image: accept another size and write the first 1,474,560 "
                             "bytes")
    parser.add_argument("--headless", action="store_true", help="use a private Xvfb even when a display is there")
    return parser.parse_args(argv)


def list_devices():
    found = blockdev.candidates()
    if not found:
        print("no block device here is removable or holds exactly 1,474,560 bytes")
    for device in found:
        print(device.describe())
    return 0


def check_device(path, any_size):
    """The device, or exits with 1 and the reason."""
    try:
        device = blockdev.inspect(path)
    except FileNotFoundError:
        sys.exit("refused: %s does not exist" % path)
    except ValueError as error:
        hint = " (to write to a plain file, use --image FILE)" if os.path.isfile(path) else ""
        sys.exit("refused: %s%s" % (error, hint))
    print(device.describe())
    why = blockdev.refusal(device, any_size)
    if why:
        sys.exit("refused: " + why)
    return device


def confirm(device):
    print("WARNING: drive A: will be mapped to %s." % device.path)
    if device.size == FLOPPY_BYTES:
        print("Pressing START overwrites everything on it: all of its 1,474,560 bytes.")
    else:
        print("Pressing START overwrites its first 1,474,560 bytes of %d (and with them its partition table "
              "and file systems)." % device.size)
    print("Type YES to go on: ", end="", flush=True)
    answer = sys.stdin.readline() if sys.stdin and not sys.stdin.closed else ""
    if answer.strip() != "YES":
        print()
        sys.exit("not confirmed; nothing was done")


def check_image_file(path, any_size):
    if os.path.exists(path):
        if not os.path.isfile(path):
            sys.exit("refused: %s is not a plain file (for a block device use --device)" % path)
        size = os.path.getsize(path)
        if size != FLOPPY_BYTES and not any_size:
            sys.exit("refused: %s holds %d bytes, not 1,474,560 (give --any-size to write its first 1,474,560)"
                     % (path, size))
    else:
        with open(path, "wb") as out:
            out.write(b"\0" * FLOPPY_BYTES)
        print("made %s (1,474,560 bytes)" % path)


def prepare():
    """Installs what is missing and builds what the main job runs."""
    subprocess.run(["bash", os.path.join(TOP, "scripts", "install-deps.sh")], check=True)
    print("building the floppy image and the program (quick when nothing changed)")
    subprocess.run(["bash", os.path.join(TOP, "scripts", "build.sh"), "--main-job"], check=True)


def has_display():
    display = os.environ.get("DISPLAY")
    if not display:
        return False
    return subprocess.run(["xdpyinfo", "-display", display], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def floppy_equals_image(path):
    with open(path, "rb") as f:
        floppy = f.read(FLOPPY_BYTES)
    same = floppy == raw_image()
    print("read back %s: %s the embedded image" % (path, "equals" if same else "DIFFERS FROM"))
    return same


def run_program(args, target):
    interactive = has_display() and not args.headless
    session = Bench()
    try:
        session.start(os.environ["DISPLAY"] if interactive else None)
        # The file run's image stays where it is when a device or file of yours is written.
        name = "main-job" if target is None else "main-job-other"
        run = Run(session, name, drive=target or "image")
        path = target or run.floppy
        print("drive A: is %s" % path)
        if interactive:
            run.driver.quit()
            print("starting the program on %s; close it when you are done" % session.display)
            code = subprocess.run(["wine", PROGRAM], env=run.env).returncode
        else:
            try:
                code = headless_run(run)
            finally:
                run.finish()
        print("the program ended with exit code %d" % code)
        return 0 if floppy_equals_image(path) and code == 0 else 1
    finally:
        session.stop()


def headless_run(run):
    """START, the progress until the copy ends, CLOSE; a box is answered
    with Abort. The program's exit code, or 1 when it did not succeed."""
    run.launch()
    run.wait_for_dialog()
    print("no display: running on a private Xvfb (%s); the dialog is up" % run.bench.display)
    shots = [run.screenshot("main-idle")]
    print("pressing START")
    run.click()
    run.wait_for(lambda s: s["boxes"] or control(s, IDC_STATUS)["text"] == WRITING, 10, "the copy to start")
    shown, state = None, None
    for seen, state in run.follow():
        if seen.get("positions") and seen["positions"][-1] != shown:
            shown = seen["positions"][-1]
            print("  %3d %%" % shown)
    status = None
    if state["dialog"] is not None:
        if state["boxes"]:
            print("error box: %s -- answering Abort" % state["boxes"][0]["text"].strip())
            run.answer(IDABORT)
            run.wait_for(lambda s: not s["boxes"], 10, "the box to close")
            try:
                run.wait_for(lambda s: control(s, IDC_STATUS)["text"] != WRITING, 5, "the copy to end")
            except AssertionError:
                pass  # an Abort before the first chunk leaves the status as it was
        shots.append(run.screenshot("main-finished"))
        status = control(run.state(), IDC_STATUS)["text"]
        print("status: %s" % status)
        if control(run.state(), IDC_ACTION)["text"] == STOP:  # the run was given up: STOP, then CLOSE
            run.click()
            run.wait_for_button(CLOSE)
        print("pressing CLOSE")
        run.click()
    code = run.wait_exit(timeout=60)
    print("screenshots: %s" % ", ".join(shots))
    return code if status == SUCCESS else (code or 1)


def main(argv):
    args = parse(argv)
    if args.list:
        return list_devices()
    if args.any_size and not (args.device or args.image):
        sys.exit("--any-size goes with --device or --image")
    target = None
    if args.device:
        confirm(check_device(args.device, args.any_size))
        target = os.path.realpath(args.device)
    elif args.image:
        target = os.path.abspath(args.image)
        check_image_file(target, args.any_size)
    prepare()
    if args.device:
        check_device(args.device, args.any_size)  # still free after the build
    return run_program(args, target)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
