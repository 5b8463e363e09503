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
from winebench.paths import (BUILD, DRIVER, PACKED_IMAGE, PREFIX, PROGRAM, RAW_IMAGE, SCREENSHOTS,  # noqa: E402,F401
                             TOP, WINDOWS_BUILD, WINE_DIR, windows_path)
from winebench.prefix import ensure_prefix, wine_environment  # noqa: E402,F401
from winebench.run import Bench, Run, control, controls, raw_image  # noqa: E402,F401
from winebench.simdrive import SimulatedDrive, simulator_missing  # noqa: E402,F401


def variant(name):
    """A test build of the program: \"without-image\" or \"damaged-image\"."""
    return os.path.join(WINDOWS_BUILD, "tests", "wine", "QuorvelFloppyCreator-%s.exe" % name)


_bench = None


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
