#!/usr/bin/env python3
"""Checks that a file is a 1.44 MB FAT12 floppy image that a PC boots from,
before a creator is built around it. Exits with 1 and the reason, and what to
do about it, on the first check that fails:

  size            exactly 1,474,560 bytes (looked at before anything is read;
                  a gzip, zip, xz, bzip2 or 7-Zip file is named as such)
  boot signature  55AA at offset 510
  boot sector     the BPB of a 1.44 MB FAT12 floppy: 512 bytes a sector,
                  2,880 sectors, 18 a track, 2 heads, media F0h, FAT12
  file system     fsck.fat -n (dosfstools) and mdir (mtools) find no fault
  boot            SeaBIOS in qemu-system-i386 jumps to its boot sector; for
                  the next 8 s the screen (the VGA text at B8000h, read through
                  QEMU's monitor) is watched: it must show text of the disk's
                  own, never a "no system" message, and the BIOS must not start
                  the boot again. The disk's rows are printed.

The checks read the file once and run on a private copy of those bytes;
--copy-to writes exactly the bytes that passed, for the build to use."""
import argparse
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile

TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [TOOLS, os.path.join(TOOLS, "bench")]
from product import FLOPPY_BYTES  # noqa: E402
from winebench.boot import BOOT_SECONDS, WATCH_SECONDS, indented, watch_boot  # noqa: E402

OTHER_FLOPPIES = {163840: "160 KB", 184320: "180 KB", 327680: "320 KB", 368640: "360 KB", 737280: "720 KB",
                  1228800: "1.2 MB", 1720320: "1.68 MB", 2949120: "2.88 MB"}
# The first bytes of packed files, and how to unpack one.
PACKED = [(b"\x1f\x8b", "a gzip file", "gzip -dc %s > NEW.img"), (b"PK\x03\x04", "a zip file", "unzip %s"),
          (b"\xfd7zXZ\x00", "an xz file", "xz -dc %s > NEW.img"), (b"BZh", "a bzip2 file", "bzip2 -dc %s > NEW.img"),
          (b"7z\xbc\xaf\x27\x1c", "a 7-Zip file", "7z x %s")]
# The fields of a 1.44 MB floppy's BPB: name, offset, format, value.
GEOMETRY = [("bytes a sector", 11, "<H", 512), ("sectors", 19, "<H", 2880), ("sectors a track", 24, "<H", 18),
            ("heads", 26, "<H", 2), ("media", 21, "<B", 0xF0)]
FAT12_CLUSTERS = 4085  # fewer clusters than this make a FAT12 volume
# What to do about each refusal.
NOT_MEANT_TO_BOOT = "for a disk not meant to boot, give --skip-boot-check"
# mformat -B formats afresh: the files go onto the new image after it.
INSTALL_BOOT_CODE = ("install boot code of its own (make the image afresh with mformat -C -f 1440 -B BOOTSECTOR.BIN "
                     "-i NEW.img :: and copy the files onto it, or run SYS A: of the vendor's DOS with the image as "
                     "drive A:), or " + NOT_MEANT_TO_BOOT)
FIXES = {
    "size": "the creator takes 1.44 MB floppy images only: make a 1.44 MB image (mformat -C -f 1440 -i NEW.img "
            "::), copy the files onto it (mcopy -i NEW.img FILES ::) and install the boot code there",
    "bpb": "format the image as a 1.44 MB floppy (mformat -C -f 1440 -i NEW.img ::) and copy the files onto it, "
           "or, for a raw boot loader with no FAT file system, give --skip-fat-check",
    "fat": "repair a copy (fsck.fat -a COPY) or make the image afresh, or, for a disk with no FAT file system, "
           "give --skip-fat-check",
    "signature": INSTALL_BOOT_CODE,
    "bios": INSTALL_BOOT_CODE,
    "reboot": "the disk has no boot code of its own that starts a system: " + INSTALL_BOOT_CODE,
    "message": "the system files are not on the disk, or its boot code does not find them: put the system on it "
               "(SYS A: of the vendor's DOS, or the loader's installer), or " + NOT_MEANT_TO_BOOT,
    "nothing": "a disk that draws in graphics, or that is not meant to boot, passes with --skip-boot-check",
}
KINDS = {0o140000: "a socket", stat.S_IFLNK: "a symbolic link", stat.S_IFDIR: "a folder",
         stat.S_IFCHR: "a character device", stat.S_IFBLK: "a block device", stat.S_IFIFO: "a FIFO"}


def parse(argv):
    parser = argparse.ArgumentParser(prog="check-image.py", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("image", metavar="FILE")
    parser.add_argument("--copy-to", metavar="COPY",
                        help="once every check passed, write the bytes that were checked to COPY (left as it is "
                             "when it holds them already; only a plain file is replaced)")
    parser.add_argument("--skip-boot-check", action="store_true",
                        help="for a disk not meant to boot, or one that draws in graphics: no boot signature "
                             "check and no boot in qemu")
    parser.add_argument("--skip-fat-check", action="store_true",
                        help="for a disk with no FAT file system (a raw boot loader): no check of the BPB, "
                             "fsck.fat or mtools; the size is still checked")
    return parser.parse_args(argv)


def refuse(image, why, fix=None):
    sys.exit("refused: %s %s%s" % (image, why, "; " + FIXES[fix] if fix else ""))


def kind(mode):
    return KINDS.get(stat.S_IFMT(mode), "no plain file")


def read_image(image):
    """The image's bytes, its size looked at first: a file of another size
    is refused without being read. The size is checked on the descriptor
    that is read, and the reading stops past 1,474,560 bytes."""
    try:
        status = os.stat(image)
        if not stat.S_ISREG(status.st_mode):
            refuse(image, "is %s, not a file%s" % (kind(status.st_mode), "; copy the disk into a file first "
                                                   "(dd if=DEVICE of=FILE.img)" if stat.S_ISBLK(status.st_mode)
                                                   else ""))
        fd = os.open(image, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
    except OSError as error:
        sys.exit("cannot read %s: %s" % (image, error.strerror))
    try:
        status = os.fstat(fd)
        if not stat.S_ISREG(status.st_mode):
            refuse(image, "is %s, not a file" % kind(status.st_mode))
        if status.st_size != FLOPPY_BYTES:
            check_size(image, status.st_size, os.pread(fd, 8, 0))
        data = b""
        while len(data) <= FLOPPY_BYTES:
            more = os.read(fd, FLOPPY_BYTES + 1 - len(data))
            if not more:
                break
            data += more
    except OSError as error:
        sys.exit("cannot read %s: %s" % (image, error.strerror))
    finally:
        os.close(fd)
    if len(data) != FLOPPY_BYTES:
        refuse(image, "changed its size while it was read")
    return data


def check_size(image, size, start):
    for magic, name, unpack in PACKED:
        if start.startswith(magic):
            refuse(image, "is %s, not a floppy image; unpack it first (%s) and give the image inside"
                   % (name, unpack % image))
    other = OTHER_FLOPPIES.get(size)
    refuse(image, "holds %d bytes, not the 1,474,560 of a 1.44 MB floppy%s"
           % (size, " (it is the size of a %s floppy)" % other if other else ""), "size")


def check_signature(image, data):
    if data[510:512] != b"\x55\xAA":
        refuse(image, "has no boot signature 55AA at offset 510 (it holds %s)" % data[510:512].hex().upper(),
               "signature")


def bpb_faults(sector):
    """What in the boot sector differs from a 1.44 MB FAT12 floppy's BPB."""
    faults = []
    for name, offset, layout, wanted in GEOMETRY:
        value = struct.unpack_from(layout, sector, offset)[0]
        if name == "sectors" and value == 0:
            value = struct.unpack_from("<I", sector, 32)[0]  # the 32-bit count
        if value != wanted:
            shown = "%02Xh" if name == "media" else "%d"
            faults.append(("%s " + shown + " (not " + shown + ")") % (name, value, wanted))
    if faults:
        return faults
    per_cluster, reserved, fats, root_entries = struct.unpack_from("<BHBH", sector, 13)
    per_fat = struct.unpack_from("<H", sector, 22)[0]
    data_sectors = 2880 - reserved - fats * per_fat - (root_entries * 32 + 511) // 512
    if per_cluster not in (1, 2, 4, 8, 16, 32, 64, 128) or reserved == 0 or fats == 0 or per_fat == 0 \
            or root_entries == 0 or data_sectors <= 0 or data_sectors // per_cluster >= FAT12_CLUSTERS:
        faults.append("no FAT12 layout (%d sectors a cluster, %d reserved, %d FATs of %d sectors, %d root "
                      "entries)" % (per_cluster, reserved, fats, per_fat, root_entries))
    return faults


def check_bpb(image, data):
    faults = bpb_faults(data[:512])
    if faults:
        refuse(image, "does not have the boot sector of a 1.44 MB FAT12 floppy: " + ", ".join(faults), "bpb")


def tool(name):
    found = shutil.which(name, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
    if not found:
        sys.exit("cannot check %s: %s is missing (bash scripts/install-deps.sh installs it)" % (name, name))
    return found


def check_file_system(image, copy):
    """Runs the tools on the private copy; their words name the image."""
    done = subprocess.run([tool("fsck.fat"), "-n", copy], stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, errors="replace")
    if done.returncode != 0:
        # Without its version line, the blank lines and its word that it changed nothing.
        report = "\n".join(line for line in (done.stdout + done.stderr).splitlines()[1:]
                           if line.strip() and line != "Leaving filesystem unchanged.")
        refuse(image, "is refused by fsck.fat -n (%s):%s" % (FIXES["fat"], indented(report.replace(copy, image))))
    done = subprocess.run([tool("mdir"), "-a", "-i", copy, "::"], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, errors="replace")
    if done.returncode != 0:
        refuse(image, "is refused by mtools (mdir) (%s):%s"
               % (FIXES["fat"], indented((done.stderr or done.stdout).replace(copy, image))))


def screen_lines(image, rows):
    """The disk's rows with text, as a vendor sees them."""
    if not rows:
        return "%s: the disk showed no text of its own on the screen" % image
    return "%s: the disk showed on the screen:%s" % (image, "".join("\n  | " + row for row in rows))


def check_boot(image, copy):
    with tempfile.TemporaryDirectory(prefix="quorvel-boot-") as folder:
        try:
            log, verdict, rows = watch_boot(tool("qemu-system-i386"), copy, folder)
        except OSError as error:
            sys.exit("cannot boot %s in qemu-system-i386: %s" % (image, error))
    if verdict is None:
        refuse(image, "was not booted: the BIOS did not get to the floppy (within %d s); its last words:%s"
               % (BOOT_SECONDS, indented("\n".join(log.splitlines()[-5:]))))
    if verdict:
        print(screen_lines(image, rows), file=sys.stderr)
        kind_of_fault, words = verdict
        refuse(image, "does not boot%s %s" % (";" if kind_of_fault == "bios" else ":", words), kind_of_fault)
    print(screen_lines(image, rows))


def refuse_copy(copy, why):
    sys.exit("cannot write the copy %s: %s" % (copy, why))


def holds(path, data):
    """Whether the plain file at path holds data, read without following a
    link."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY)
    except OSError:
        return False
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode) or os.fstat(fd).st_size != len(data):
            return False
        with os.fdopen(os.dup(fd), "rb") as f:
            return f.read(len(data) + 1) == data
    finally:
        os.close(fd)


def write_copy(path, data):
    """Writes data to path, unless path holds them already: the build then
    sees no change whatever the time stamps. The bytes go to a new file of
    the copy's folder (made with O_EXCL), which then replaces a plain file
    or nothing: a link, a device or a folder at path is refused."""
    folder = os.path.dirname(os.path.abspath(path))
    try:
        os.makedirs(folder, exist_ok=True)
        status = os.lstat(path)
    except FileNotFoundError:
        status = None
    except OSError as error:
        refuse_copy(path, error.strerror)
    if status is not None and not stat.S_ISREG(status.st_mode):
        refuse_copy(path, "it is %s; only a plain file is replaced" % kind(status.st_mode))
    if status is not None and holds(path, data):
        return
    try:
        fd, temporary = tempfile.mkstemp(dir=folder, prefix="." + os.path.basename(path) + ".", suffix=".tmp")
    except OSError as error:
        refuse_copy(path, error.strerror)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        mask = os.umask(0)
        os.umask(mask)
        os.chmod(temporary, 0o666 & ~mask)
        os.replace(temporary, path)
    except OSError as error:
        os.unlink(temporary)
        refuse_copy(path, error.strerror)


def main(argv):
    args = parse(argv)
    image = args.image
    checks = ["size"] + ([] if args.skip_boot_check else ["boot signature"]) \
        + ([] if args.skip_fat_check else ["boot sector", "file system"]) \
        + ([] if args.skip_boot_check else ["a boot in qemu-system-i386 and what it shows for %d s"
                                            % WATCH_SECONDS])
    # Read once: whatever happens to the file from here on, these bytes are
    # the ones checked and the ones handed on.
    data = read_image(image)
    print("checking %s: %s" % (image, ", ".join(checks)), flush=True)
    if args.skip_boot_check:
        print("WARNING: %s is not checked for booting (--skip-boot-check): a PC may not start from the floppy"
              % image, file=sys.stderr)
    else:
        check_signature(image, data)
    if args.skip_fat_check:
        print("WARNING: %s is not checked for a FAT12 file system (--skip-fat-check): no BPB, fsck.fat or "
              "mtools check" % image, file=sys.stderr)
    else:
        check_bpb(image, data)
    with tempfile.TemporaryDirectory(prefix="quorvel-check-") as folder:
        copy = os.path.join(folder, "image.img")
        with open(copy, "wb") as f:
            f.write(data)
        os.chmod(copy, 0o444)
        if not args.skip_fat_check:
            check_file_system(image, copy)
        if not args.skip_boot_check:
            check_boot(image, copy)
    if args.copy_to:
        write_copy(args.copy_to, data)
    print("%s: the checks passed" % image)
    return 0


if __name__ == "__main__":
    sys.stdout.reconfigure(errors="surrogateescape")  # a name that is not UTF-8 printed as its bytes
    sys.exit(main(sys.argv[1:]))
