"""The creator's own words and numbers as the tools and the Wine tests see
them from outside: its resource and control identifiers (res/resource.h), the texts it
shows (exactly as the program spells them), the system's error codes it
reports, its chunk and the floppy's size. A unit test checks the texts and
identifiers against the program's sources."""
import re
import sys


FLOPPY_BYTES = 1474560
SECTOR = 512
CHUNK = 32768
CHUNKS = FLOPPY_BYTES // CHUNK
# What a freshly formatted disk holds in its data area, and the bench's blank disks.
BLANK_BYTE = b"\xF6"
# The .exe's size goal: small enough to carry to an old PC on a floppy,
# beside other files.
SIZE_GOAL = 700000

# The title's percent while chunk k is written: the chunks before it.
PERCENTS = [100 * k // CHUNKS for k in range(CHUNKS)]

# The embedded image's resource, and the controls of dialog 102.
IDR_FLOPPY_IMAGE = 103
IDC_ACTION = 1000
IDC_STATUS = 1002
IDC_PROMPT = 1004
IDC_PROGRESS = 1006
IDC_NOTICE = 1007

# Texts, as the program shows them.
TITLE = "Quorvel(c) Bootable Floppy Creator"
CAPTION = "Bootable Floppy Creator Error"
TEMPLATE_CAPTION = "Bootable Floppy Disk Creator"
WARNING = "WARNING! All existing data on floppy disk will be overwritten."
PROMPT = ("Please insert an empty floppy disk to the drive A:\r\n"
          "and click 'Start' to begin bootable floppy disk creation.")
NOTICE = "Copyright (c) 2026 Quorvel. All rights reserved."
WRITING = "Creation of Quorvel(c) floppy bootable disk is in progress..."
SUCCESS = "Bootable Floppy Disk has been successfully created."
CANCELLED = "Operation cancelled."
IGNORED = "Finished with %ld ignored error(s); the floppy disk may not be bootable."
MISMATCH = "The data read back from the floppy disk differs from the data written. The disk may be damaged."
OTHER_MEDIA = "The disk in drive A: is not a 1.44 MB floppy disk."
FIXED_DISK = "Drive A: is a hard disk. Nothing has been written."
CHANGED_IMAGE = "The floppy image in the temporary directory has been changed. Start the program again."
UNPACK_FAILED = "Unknown error occured while unpacking disk image."
ALREADY_RUNNING = "The Bootable Floppy Creator is already running."
RUNS_FROM_FLOPPY = ("The Bootable Floppy Creator cannot run from drive A:, the drive it writes. Copy it to the hard disk "
                    "and start it from there.")
TEMP_ON_FLOPPY = ("The temporary directory is on drive A:, the drive the Bootable Floppy Creator writes. Set TEMP to a "
                  "folder on the hard disk and start the program again.")
COMPLETED = "%d%% completed"
START, STOP, CLOSE = "START", "STOP", "CLOSE"

# The system's error codes that the program's boxes show the text of.
ERROR_FILE_NOT_FOUND = 2
ERROR_PATH_NOT_FOUND = 3
ERROR_ACCESS_DENIED = 5
ERROR_NOT_READY = 21
ERROR_SHARING_VIOLATION = 32
ERROR_INVALID_PARAMETER = 87
ERROR_DISK_FULL = 112
ERROR_RESOURCE_TYPE_NOT_FOUND = 1813

# Buttons of the boxes, and keys.
IDOK, IDCANCEL, IDABORT, IDRETRY, IDIGNORE = 1, 2, 3, 4, 5
VK_RETURN, VK_ESCAPE = 0x0D, 0x1B


def ignored(count):
    return IGNORED % count


def product_header(path):
    """The plain #defines of res/Product.h, as name -> text."""
    with open(path) as f:
        return dict(re.findall(r"^#define\s+(\w+)\s+(.*?)\s*$", f.read(), re.M))


def version(header):
    """major.minor.patch, as the package's name gives it."""
    defines = product_header(header)
    try:
        return ".".join(str(int(defines["VERSION_" + part])) for part in ("MAJOR", "MINOR", "PATCH"))
    except (KeyError, ValueError):
        sys.exit("no VERSION_MAJOR, VERSION_MINOR and VERSION_PATCH numbers in %s" % header)
