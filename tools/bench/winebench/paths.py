"""Where the build puts what the harness runs. QUORVEL_BUILD names another
build folder."""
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
WINE_DIR = os.path.join(BUILD, "wine")
PREFIX = os.path.join(WINE_DIR, "prefix")
SCREENSHOTS = os.path.join(WINE_DIR, "screenshots")


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")
