"""The client of the driver program (qvdriver.exe, from tools/bench/driver), which
starts the creator under Wine and works its windows from inside Wine: one
JSON answer a line."""
import json
import re
import select
import subprocess

from .paths import DRIVER, windows_path


class Driver:
    """One run of the driver under Wine."""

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

    def launch(self, temp, program, arguments=""):
        """Starts program (a path here, or a Windows path) with TMP and TEMP set
        to temp, a Windows path."""
        path = program if re.match(r"[A-Za-z]:\\", program) else windows_path(program)
        command_line = '"%s"' % path + (" " + arguments if arguments else "")
        return self.command("launch %s|%s" % (temp, command_line))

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
