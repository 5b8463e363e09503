"""Where the build puts what the harness runs. QUORVEL_BUILD names another
build folder; QUORVEL_WINE_MODULE a Wine test module, which runs in a Wine
folder of its own with its own copy of the clone's prefix, beside others."""
import os

BENCH = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOLS = os.path.dirname(BENCH)
TOP = os.path.dirname(TOOLS)
# Absolute: Wine refuses a relative WINEPREFIX.
STOCK_BUILD = os.path.join(TOP, "build")
BUILD = os.path.abspath(os.environ.get("QUORVEL_BUILD", STOCK_BUILD))
WINDOWS_BUILD = os.path.join(BUILD, "windows")
PROGRAM = os.path.join(WINDOWS_BUILD, "src", "QuorvelFloppyCreator.exe")
DRIVER = os.path.join(WINDOWS_BUILD, "tools", "bench", "driver", "qvdriver.exe")
RAW_IMAGE = os.path.join(BUILD, "native", "image", "FloppyImage.img")
PACKED_IMAGE = os.path.join(BUILD, "native", "image", "FloppyImage.gzp")
# One prefix per clone, made once: every build folder's main job uses it.
CLONE_PREFIX = os.path.join(STOCK_BUILD, "wine", "prefix")
MODULE = os.environ.get("QUORVEL_WINE_MODULE")
WINE_DIR = os.path.join(BUILD, "wine", "modules", MODULE) if MODULE else os.path.join(BUILD, "wine")
PREFIX = os.path.join(WINE_DIR, "prefix") if MODULE else CLONE_PREFIX
SCREENSHOTS = os.path.join(WINE_DIR, "screenshots")


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")
