#!/usr/bin/env python3
"""Runs the built program under Wine with drive A: mapped to a 1.44 MB image
file in the build folder (or, with --device, to a real floppy device).

With a display, the program is yours to work. Without one it runs on a
private Xvfb: START is pressed for you, the progress is printed, CLOSE is
pressed at the end, the written image is checked against the embedded one
and the screenshots are named."""
import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "wine"))
import bench  # noqa: E402


def has_display():
    display = os.environ.get("DISPLAY")
    if not display:
        return False
    return subprocess.run(["xdpyinfo", "-display", display], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def confirm_device(device):
    print("WARNING: drive A: will be mapped to %s." % device)
    print("Pressing START in the program overwrites EVERYTHING on that device with the floppy image.")
    answer = input("Type YES to go on: ")
    if answer.strip() != "YES":
        sys.exit("not confirmed; nothing was done")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--device", help="map drive A: to this block device (for example /dev/sdX or /dev/fd0)")
    parser.add_argument("--headless", action="store_true", help="use a private Xvfb even when a display is there")
    args = parser.parse_args()

    if args.device:
        if not os.path.exists(args.device):
            sys.exit("%s does not exist" % args.device)
        confirm_device(args.device)

    interactive = has_display() and not args.headless
    xvfb = bench.Display()
    display = os.environ["DISPLAY"] if interactive else xvfb.start()
    session = bench.Bench()
    session.display = display
    try:
        bench.ensure_prefix(display)
        # drive "image" is a fresh 1,474,560-byte file in the build folder.
        run = bench.Run(session, "main-job", drive=args.device or "image")
        print("drive A: is %s" % (args.device or run.floppy))
        if interactive:
            run.driver.quit()
            print("starting the program on %s; close it when you are done" % display)
            code = subprocess.run(["wine", bench.PROGRAM], env=run.env).returncode
            print("the program ended with exit code %d" % code)
            return code
        try:
            return headless_run(run, check_image=not args.device)
        finally:
            run.finish()
    finally:
        xvfb.stop()


def headless_run(run, check_image):
    run.launch()
    run.wait_for_dialog()
    print("no display: running on a private Xvfb (%s); the dialog is up" % run.bench.display)
    shots = [run.screenshot("main-idle")]
    print("pressing START")
    run.click()
    run.wait_for(lambda s: s["boxes"] or s["dialog"]["controls"]["1002"]["text"] == bench.WRITING, 10,
                 "the copy to start")
    last, status = None, bench.WRITING
    deadline = time.time() + 120
    while status == bench.WRITING:
        state = run.state()
        if state["boxes"]:
            print("error box: %s -- answering Abort" % state["boxes"][0]["text"].strip())
            run.answer(bench.IDABORT)
            time.sleep(0.5)
            continue
        dialog = state["dialog"]
        status = dialog["controls"]["1002"]["text"]
        if dialog["title"] != last:
            last = dialog["title"]
            print("  %s" % last)
        if time.time() > deadline:
            print("the copy did not end within 120 s")
            return 1
        time.sleep(0.005)
    shots.append(run.screenshot("main-finished"))
    print("status: %s" % status)
    button = run.state()["dialog"]["controls"]["1000"]["text"]
    if button == "STOP":  # the run was given up: STOP, then CLOSE
        run.click()
        run.wait_for(lambda s: s["dialog"]["controls"]["1000"]["text"] == "CLOSE", 10, "CLOSE")
    print("pressing CLOSE")
    run.click()
    code = run.wait_exit()
    print("the program ended with exit code %d" % code)
    ok = code == 0 and status == bench.SUCCESS
    if check_image:
        with open(bench.RAW_IMAGE, "rb") as f:
            same = run.floppy_bytes() == f.read()
        print("the written image %s the embedded one (%s)" % ("equals" if same else "DIFFERS FROM", run.floppy))
        ok = ok and same
    print("screenshots: %s" % ", ".join(shots))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
