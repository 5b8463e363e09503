"""The watcher that ends whatever a job started, and the machine-wide lock
of a target, with made-up jobs: small Python processes that take them and
are then killed with SIGKILL, as a user's kill -9 does."""
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
PATHS = [os.path.join(TOOLS, "mainjob"), TOOLS, os.path.join(TOOLS, "bench")]
sys.path[:0] = PATHS
import blockdev  # noqa: E402
import supervisor  # noqa: E402
from winebench import lock  # noqa: E402

# How long a watcher may take to end what a killed job started.
GONE_SECONDS = 10

JOB = textwrap.dedent("""
    import os, subprocess, sys, time
    sys.path[:0] = sys.argv[1].split(os.pathsep)
    import supervisor
    from winebench import lock
    lock.hold_target(os.stat(sys.argv[2]), sys.argv[2], "the made-up job")
    watcher = supervisor.Supervisor(keep=lock.held_fds())
    # A child, and a grandchild that leaves it at once, as wineserver leaves wine.
    child = subprocess.Popen(["sleep", "600"])
    daemon = subprocess.run(["sh", "-c", "sleep 600 >/dev/null 2>&1 & echo $!"], capture_output=True, text=True)
    print(child.pid, daemon.stdout.strip(), watcher.pid, flush=True)
    if sys.argv[3] == "watcher killed":
        os.kill(watcher.pid, 9)
        time.sleep(0.2)  # for the watcher to be gone before the job talks to it
    if sys.argv[3] in ("end", "watcher killed"):
        child.kill()
        child.wait()
        watcher.finish()
        sys.exit(0)
    time.sleep(600)
""")

# The next job's hold of the target.
NEXT_JOB = textwrap.dedent("""
    import os, sys
    sys.path[:0] = sys.argv[1].split(os.pathsep)
    from winebench import lock
    lock.hold_target(os.stat(sys.argv[2]), sys.argv[2], "the next job")
""")


def alive(pid):
    return not supervisor.finished(pid)


class WatcherTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.target = os.path.join(folder.name, "floppy.img")
        open(self.target, "wb").close()

    def job(self, how):
        """A made-up job holding the target; its pid, its child's, its
        grandchild's and its watcher's."""
        path = os.pathsep.join(PATHS)  # not sys.path's head, which modules loaded later change
        process = subprocess.Popen([sys.executable, "-c", JOB, path, self.target, how], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        self.addCleanup(process.stderr.close)
        self.addCleanup(process.stdout.close)
        self.addCleanup(lambda: process.poll() is None and (process.kill(), process.wait()))
        pids = [int(word) for word in process.stdout.readline().split()]
        self.assertEqual(3, len(pids), "the made-up job started")
        for pid in pids:
            self.addCleanup(lambda pid=pid: alive(pid) and os.kill(pid, signal.SIGKILL))
        return process, pids

    def wait_gone(self, pids):
        deadline = time.monotonic() + GONE_SECONDS
        while time.monotonic() < deadline and any(alive(pid) for pid in pids):
            time.sleep(0.05)

    def test_kill_9_of_the_job_ends_its_child_and_its_grandchild_and_frees_the_target(self):
        bystander = subprocess.Popen(["sleep", "600"])  # not the job's: left alone
        self.addCleanup(bystander.wait)
        self.addCleanup(bystander.kill)
        process, (child, grandchild, watcher) = self.job("kill")
        self.assertTrue(alive(child) and alive(grandchild), "the job's processes run")
        with self.assertRaises(lock.TargetBusy) as refused:
            lock.hold_target(os.stat(self.target), self.target, "a second job")
        self.assertIn("is the target of the made-up job (pid %d)" % process.pid, str(refused.exception))
        process.send_signal(signal.SIGKILL)
        process.wait()
        self.wait_gone([child, grandchild, watcher])
        self.assertFalse(alive(child), "the job's child is ended")
        self.assertFalse(alive(grandchild), "the process its child left behind is ended")
        self.assertFalse(alive(watcher), "the watcher ends when it is done")
        self.assertIsNone(bystander.poll(), "a process that is not the job's runs on")
        self.assertIn("the main job (pid %d) ended without its clean-up: stopped sleep" % process.pid,
                      process.stderr.read())
        # Taken in a process of its own, which lets go of it when it ends: an
        # inode of this folder may be another test's file next.
        said = subprocess.run([sys.executable, "-c", NEXT_JOB, os.pathsep.join(PATHS), self.target],
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(0, said.returncode, said.stderr)  # free now
        self.assertIn("of the made-up job (pid %d), which has ended, was left; it is taken over" % process.pid,
                      said.stdout, "the lock of a killed job is said to be left")

    def test_a_job_that_ends_in_its_own_time_leaves_no_words_and_ends_what_it_left(self):
        process, (child, grandchild, watcher) = self.job("end")
        self.assertEqual(0, process.wait(timeout=30))
        self.assertFalse(alive(grandchild), "what the job left running is ended all the same")
        self.assertEqual("", process.stderr.read(), "an ordinary end is not reported")


    def test_a_job_whose_watcher_was_killed_ends_in_its_own_time_and_says_so(self):
        process, (child, grandchild, watcher) = self.job("watcher killed")
        self.assertEqual(0, process.wait(timeout=30))
        said = process.stderr.read()
        self.assertNotIn("Traceback", said)
        self.assertEqual(["the main job's watcher (pid %d) was ended: if the job is killed now, what it started is "
                          "stopped by the next main job" % watcher], said.splitlines())


class LeftoversTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.prefix = os.path.join(folder.name, "prefix")
        self.target = os.path.join(folder.name, "floppy.img")
        open(self.target, "wb").close()
        gone = subprocess.Popen(["true"])
        gone.wait()
        self.gone = gone.pid
        # Killed and not yet reaped, as a watcher killed with its job is
        # until init takes it.
        zombie = subprocess.Popen(["true"])
        self.addCleanup(zombie.wait)
        while not supervisor.finished(zombie.pid):
            time.sleep(0.01)
        self.zombie = zombie.pid

    def marked(self, mark, prefix=None, holding=False):
        """A process with the mark, running Wine in prefix, holding the target
        open."""
        env = dict(os.environ, **{supervisor.MARK: mark})
        if prefix:
            env["WINEPREFIX"] = prefix
        with open(self.target, "rb") as held:
            process = subprocess.Popen(["sleep", "600"], env=env, stdout=held if holding else subprocess.DEVNULL)
        self.addCleanup(process.wait)
        self.addCleanup(process.kill)
        deadline = time.monotonic() + 5
        while not os.path.exists("/proc/%d/environ" % process.pid) and time.monotonic() < deadline:
            time.sleep(0.01)
        return process.pid

    def leftovers(self):
        return supervisor.leftovers(self.prefix, {blockdev.identity(os.stat(self.target))})

    def test_processes_of_an_ended_job_in_the_prefix_or_on_the_target_are_leftovers(self):
        gone, running = self.gone, os.getpid()
        # (case, the pids the mark names: the job's and its watcher's, the
        # process's Wine prefix, whether it holds the target, whether it is a leftover)
        cases = [("Wine of the prefix, job and watcher gone", (gone, gone), "prefix", False, True),
                 ("the target held, job and watcher gone", (gone, gone), None, True, True),
                 ("Wine of another prefix, holding nothing of the job's", (gone, gone), "other", False, False),
                 ("a job that runs", (running, gone), "prefix", True, False),
                 ("a job whose watcher is at its sweep", (gone, running), "prefix", True, False),
                 ("a job whose watcher is not yet reaped", (gone, self.zombie), "prefix", False, True),
                 ("the watcher's own mark", None, "prefix", True, False)]
        for number, (name, pids, prefix, holding, expected) in enumerate(cases):
            with self.subTest(name):
                mark = "%d-%d-case%d" % (pids + (number,)) if pids else "watcher"  # a job of its own each
                wine = {"prefix": self.prefix, "other": self.prefix + "-other"}.get(prefix)
                pid = self.marked(mark, wine, holding)
                self.assertEqual(expected, pid in self.leftovers())

    def test_every_process_of_an_ended_job_that_ran_wine_in_the_prefix_is_a_leftover(self):
        # The pass-through runs no Wine and may hold nothing of the next job's.
        mark = "%d-%d-abc" % (self.gone, self.gone)
        wine, passthrough = self.marked(mark, self.prefix), self.marked(mark)
        other = self.marked("%d-%d-def" % (self.gone, self.gone))
        left = self.leftovers()
        self.assertIn(wine, left)
        self.assertIn(passthrough, left, "the same job's process that runs no Wine")
        self.assertNotIn(other, left, "another ended job's, neither in the prefix nor on the target")


if __name__ == "__main__":
    unittest.main()
