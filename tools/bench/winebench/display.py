"""A private X display for the program."""
import os
import subprocess
import time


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
