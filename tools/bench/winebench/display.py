"""A private X display for the program."""
import os
import select
import subprocess
import time


class Display:
    """A private Xvfb server, stopped by its pid. Xvfb picks a free display
    number itself and writes it once it takes clients (-displayfd): two
    servers started together never share a number."""

    def __init__(self):
        self.process = None
        self.name = None

    def start(self, seconds=30):
        ready, told = os.pipe()
        try:
            process = subprocess.Popen(
                ["Xvfb", "-displayfd", str(told), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, pass_fds=(told,))
        finally:
            os.close(told)
        number = b""
        deadline = time.monotonic() + seconds
        try:
            while not number.endswith(b"\n") and time.monotonic() < deadline:
                if select.select([ready], [], [], max(0, deadline - time.monotonic()))[0]:
                    chunk = os.read(ready, 16)
                    if not chunk:
                        break
                    number += chunk
        finally:
            os.close(ready)
        if not number.endswith(b"\n"):
            process.kill()
            process.wait()
            raise RuntimeError("Xvfb gave no display number within %d s" % seconds)
        self.process, self.name = process, ":" + number.decode().strip()
        return self.name

    def stop(self):
        if self.process:
            self.process.terminate()
            self.process.wait()
            self.process = None
