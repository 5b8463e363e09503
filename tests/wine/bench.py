"""The Wine tests' bench: the harness of tools/bench/winebench, the creator's words
from tools/product.py, one shared display and prefix per test process, and
the test builds of the program."""
import atexit
import os
import sys

TOOLS = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "tools")
sys.path[:0] = [TOOLS, os.path.join(TOOLS, "bench")]

from product import *  # noqa: E402,F401,F403
from winebench.boot import BANNER, boot_serial_output  # noqa: E402,F401
from winebench.display import Display  # noqa: E402,F401
from winebench.driver import Driver  # noqa: E402,F401
from winebench.paths import (BUILD, CLONE_PREFIX, DRIVER, PACKED_IMAGE, PREFIX, PROGRAM, RAW_IMAGE,  # noqa: E402,F401
                             SCREENSHOTS, TOP, WINDOWS_BUILD, WINE_DIR, windows_path)
from winebench.lock import holding_prefix  # noqa: E402
from winebench.prefix import (READY, copy_prefix, ensure_prefix, make_clone_prefix, stop_wineserver,  # noqa: E402,F401
                              wine_environment)
from winebench.run import Bench, Run, control, controls, raw_image  # noqa: E402,F401
from winebench.simdrive import SimulatedDrive, simulator_missing  # noqa: E402,F401


def variant(name):
    """A test build of the program: \"without-image\" or \"damaged-image\"."""
    return os.path.join(WINDOWS_BUILD, "tests", "wine", "QuorvelFloppyCreator-%s.exe" % name)


_bench = None


def fresh_module_prefix():
    """The module's copy of the prefix made anew, before its first test; a
    display for a moment if the clone's prefix is yet to be made."""
    if PREFIX == CLONE_PREFIX:
        return
    with holding_prefix("the start of a Wine test module"):
        stop_wineserver(wine_environment(":0"))
        if not os.path.exists(os.path.join(CLONE_PREFIX, READY)):
            display = Display()
            try:
                make_clone_prefix(display.start())
            finally:
                display.stop()
        copy_prefix()


def shared_bench():
    """One display and prefix for every test of this process."""
    global _bench
    if _bench is None:
        if not os.path.exists(RAW_IMAGE):
            raise RuntimeError("missing %s: build first" % RAW_IMAGE)
        _bench = Bench()
        _bench.start()
        atexit.register(_bench.stop)
    return _bench
