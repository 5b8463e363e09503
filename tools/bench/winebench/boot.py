"""A boot of a floppy image in qemu-system-i386, with no display."""
import os
import subprocess
import time

BANNER = "Quorvel bootable floppy: boot sector started."


def floppy_drive(image):
    """qemu's -drive for image as a read-only floppy; a comma doubled is a comma."""
    return "file=%s,format=raw,if=floppy,readonly=on" % image.replace(",", ",,")


def boot_serial_output(image, seconds=20):
    """Boots a floppy image and returns what it wrote to COM1 once the
    banner is there or the time is up."""
    out = image + ".serial"
    if os.path.exists(out):
        os.remove(out)
    process = subprocess.Popen(
        ["qemu-system-i386", "-drive", floppy_drive(image),
         "-boot", "a", "-display", "none", "-serial", "file:" + out, "-no-reboot", "-monitor", "none"],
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
