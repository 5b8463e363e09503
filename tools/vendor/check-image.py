#!/usr/bin/env python3
"""Checks that a file is a 1.44 MB FAT12 floppy image that a PC boots from,
before a creator is built around it. Exits with 1 and the reason on the first
check that fails:

  size            exactly 1,474,560 bytes
  boot signature  55AA at offset 510
  boot sector     the BPB of a 1.44 MB FAT12 floppy: 512 bytes a sector,
                  2,880 sectors, 18 a track, 2 heads, media F0h, FAT12
  file system     fsck.fat -n (dosfstools) and mdir (mtools) find no fault
  boot            SeaBIOS in qemu-system-i386 jumps to its boot sector, and
                  then the screen (the VGA text at B8000h, read through QEMU's
                  monitor) shows text of the disk's own that is no "no
                  system" message, and the BIOS does not start the boot again

The checks read the file once and run on a private copy of those bytes;
--copy-to writes exactly the bytes that passed, for the build to use."""
import argparse
import json
import os
import shutil
import struct
import select
import subprocess
import sys
import tempfile
import time

TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [TOOLS, os.path.join(TOOLS, "bench")]
from product import FLOPPY_BYTES  # noqa: E402
from winebench.boot import floppy_drive  # noqa: E402

OTHER_FLOPPIES = {163840: "160 KB", 184320: "180 KB", 327680: "320 KB", 368640: "360 KB", 737280: "720 KB",
                  1228800: "1.2 MB", 1720320: "1.68 MB", 2949120: "2.88 MB"}
# The fields of a 1.44 MB floppy's BPB: name, offset, format, value.
GEOMETRY = [("bytes a sector", 11, "<H", 512), ("sectors", 19, "<H", 2880), ("sectors a track", 24, "<H", 18),
            ("heads", 26, "<H", 2), ("media", 21, "<B", 0xF0)]
FAT12_CLUSTERS = 4085  # fewer clusters than this make a FAT12 volume
BOOT_SECONDS = 30  # for the BIOS to get to the floppy
WATCH_SECONDS = 5  # for the disk to put text of its own on the screen
STILL_SECONDS = 1  # the disk's text unchanged this long ends the watch
POLL_SECONDS = 0.1
BOOTING = "Booting from Floppy..."
SCREEN = (0xB8000, 80, 25)  # the VGA text buffer: address, columns, rows
# What boot sectors print when the system files are not on the disk.
NO_SYSTEM = ["not a bootable disk", "non-system disk", "no system disk", "invalid system disk",
             "disk boot failure", "remove disks or other media", "missing operating system",
             "operating system not found", "ntldr is missing", "bootmgr is missing"]


def parse(argv):
    parser = argparse.ArgumentParser(prog="check-image.py", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("image", metavar="FILE")
    parser.add_argument("--copy-to", metavar="COPY",
                        help="once every check passed, write the bytes that were checked to COPY (left as it is "
                             "when it holds them already)")
    parser.add_argument("--skip-boot-check", action="store_true",
                        help="for a disk not meant to boot, or one that draws in graphics: no boot signature "
                             "check and no boot in qemu")
    parser.add_argument("--skip-fat-check", action="store_true",
                        help="for a disk with no FAT file system (a raw boot loader): no check of the BPB, "
                             "fsck.fat or mtools; the size is still checked")
    return parser.parse_args(argv)


def refuse(image, why):
    sys.exit("refused: %s %s" % (image, why))


def check_size(image, data):
    size = len(data)
    if size != FLOPPY_BYTES:
        other = OTHER_FLOPPIES.get(size)
        refuse(image, "holds %d bytes, not the 1,474,560 of a 1.44 MB floppy%s"
               % (size, " (it is the size of a %s floppy)" % other if other else ""))


def check_signature(image, data):
    if data[510:512] != b"\x55\xAA":
        refuse(image, "has no boot signature 55AA at offset 510 (it holds %s)" % data[510:512].hex().upper())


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
        refuse(image, "does not have the boot sector of a 1.44 MB FAT12 floppy: " + ", ".join(faults))


def tool(name):
    found = shutil.which(name, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
    if not found:
        sys.exit("cannot check %s: %s is missing (bash scripts/install-deps.sh installs it)" % (name, name))
    return found


def indented(text):
    return "".join("\n  " + line for line in text.strip().splitlines())


def check_file_system(image, copy):
    """Runs the tools on the private copy; their words name the image."""
    done = subprocess.run([tool("fsck.fat"), "-n", copy], stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, errors="replace")
    if done.returncode != 0:
        # Without its version line, the blank lines and its word that it changed nothing.
        report = "\n".join(line for line in (done.stdout + done.stderr).splitlines()[1:]
                           if line.strip() and line != "Leaving filesystem unchanged.")
        refuse(image, "is refused by fsck.fat -n:" + indented(report.replace(copy, image)))
    done = subprocess.run([tool("mdir"), "-a", "-i", copy, "::"], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, errors="replace")
    if done.returncode != 0:
        refuse(image, "is refused by mtools (mdir):" + indented((done.stderr or done.stdout).replace(copy, image)))


def complete_lines(log):
    """The lines of SeaBIOS's log, without one it is still writing."""
    return log[:log.rfind("\n") + 1].splitlines()


def bios_verdict(log):
    """What SeaBIOS's log says of the floppy: None while it has not tried it,
    "" once it jumped to the boot sector, or its words of refusal. A line
    that the BIOS is still writing does not count yet."""
    lines = complete_lines(log)
    if BOOTING not in lines:
        return None
    for line in lines[lines.index(BOOTING) + 1:]:
        if line.startswith("Booting from 0000:7c00"):
            return ""
        if line.startswith("Boot failed") or line.startswith("No bootable device"):
            return line.strip()
    return None


def screen_rows(screen):
    """The text of each row of the VGA text buffer (character, attribute
    pairs), without its trailing blanks."""
    _, columns, rows = SCREEN
    text = bytes(b if b >= 0x20 else 0x20 for b in screen[0:2 * columns * rows:2]).decode("cp437")
    return [text[row * columns:(row + 1) * columns].rstrip() for row in range(rows)]


def disk_text(rows, log):
    """The rows on the screen that are the disk's own: not blank and not a
    line that SeaBIOS also wrote to its log."""
    bios = {line.strip() for line in complete_lines(log)}
    return [row.strip() for row in rows if row.strip() and row.strip() not in bios]


def no_system_message(rows):
    """The disk's words around the first "no system" message on its rows
    (the message may wrap onto the next row), or None."""
    for at in range(len(rows)):
        near = " ".join(" ".join(rows[at:at + 2]).split()).lower()
        if any(words in near for words in NO_SYSTEM):
            return " ".join(" ".join(rows[at:at + 3]).split())
    return None


def boot_verdict(log, rows, watched, still):
    """The end of the watch of a boot: None while it goes on, "" for a disk
    that boots, or why it does not. rows are the disk's own rows, watched
    the seconds since the jump to its boot sector, still the seconds they
    have stayed the same."""
    if complete_lines(log).count(BOOTING) > 1:
        return "does not boot: it starts the boot again (a second \"%s\" from the BIOS)" % BOOTING
    # A message is judged once it stood for a poll, so that it is quoted whole.
    message = no_system_message(rows) if still > 0 or watched >= WATCH_SECONDS else None
    if message:
        return "does not boot: it says \"%s\"" % message
    if rows and (still >= STILL_SECONDS or watched >= WATCH_SECONDS):
        return ""
    if watched >= WATCH_SECONDS:
        return "does not boot: it shows nothing on the screen within %d s of the jump to its boot sector" \
            % WATCH_SECONDS
    return None


class Monitor:
    """QEMU's machine protocol (QMP) on the process's standard input and
    output."""

    def __init__(self, process):
        self.process = process
        self.pending = b""
        self.reply()  # the greeting
        self.command("qmp_capabilities")

    def reply(self, seconds=10):
        """The next answer, past the events that come in between."""
        deadline = time.time() + seconds
        while True:
            while b"\n" in self.pending:
                line, self.pending = self.pending.split(b"\n", 1)
                message = json.loads(line)
                if "event" not in message:
                    return message
            left = deadline - time.time()
            if left <= 0 or not select.select([self.process.stdout], [], [], left)[0]:
                raise OSError("no answer from qemu's monitor")
            more = os.read(self.process.stdout.fileno(), 65536)
            if not more:
                raise OSError("qemu ended")
            self.pending += more

    def command(self, name, **arguments):
        self.process.stdin.write(json.dumps({"execute": name, "arguments": arguments}).encode() + b"\n")
        self.process.stdin.flush()
        answer = self.reply()
        if "error" in answer:
            raise OSError("qemu's monitor: %s" % answer["error"].get("desc"))
        return answer["return"]

    def screen(self, path):
        address, columns, rows = SCREEN
        self.command("pmemsave", val=address, size=2 * columns * rows, filename=path)
        with open(path, "rb") as f:
            return f.read()


def read_log(path):
    if not os.path.exists(path):
        return ""
    with open(path, errors="replace") as f:
        return f.read()


def watch_boot(copy, folder):
    """Boots copy as drive A:, with no display, and watches SeaBIOS's debug
    log (port 0x402) and the screen. Returns the log and the verdict: None
    when the BIOS did not get to the floppy in time, "" for a disk that
    boots, or why it does not. A reset is not stopped (no -no-reboot): the
    BIOS then starts again, and says so in its log. Raises OSError, with
    qemu's own words, when qemu cannot be worked."""
    log = os.path.join(folder, "seabios.log")
    screen = os.path.join(folder, "screen")
    process = subprocess.Popen(
        [tool("qemu-system-i386"), "-drive", floppy_drive(copy), "-boot", "a", "-display", "none", "-nic", "none",
         "-serial", "none", "-qmp", "stdio", "-chardev", "file,id=bios,path=" + log.replace(",", ",,"),
         "-device", "isa-debugcon,iobase=0x402,chardev=bios"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    text, verdict = "", None
    try:
        monitor = Monitor(process)
        deadline = time.time() + BOOT_SECONDS
        jumped = None
        rows, since = None, None
        while verdict is None:
            text = read_log(log)
            if jumped is None:
                words = bios_verdict(text)
                if words == "":
                    jumped = time.time()
                elif words:
                    verdict = "does not boot; the BIOS says: " + words
                elif time.time() > deadline:
                    break
            else:
                now = time.time()
                seen = disk_text(screen_rows(monitor.screen(screen)), text)
                if seen != rows:
                    rows, since = seen, now
                verdict = boot_verdict(text, rows, now - jumped, now - since)
            if verdict is None:
                time.sleep(POLL_SECONDS)
    except OSError as error:
        if process.poll() is None:
            process.kill()
        raise OSError("%s%s" % (error, indented(process.communicate()[1].decode(errors="replace"))))
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    return text, verdict


def check_boot(image, copy):
    with tempfile.TemporaryDirectory(prefix="quorvel-boot-") as folder:
        try:
            log, verdict = watch_boot(copy, folder)
        except OSError as error:
            sys.exit("cannot boot %s in qemu-system-i386: %s" % (image, error))
    if verdict is None:
        refuse(image, "was not booted: the BIOS did not get to the floppy (within %d s); its last words:%s"
               % (BOOT_SECONDS, indented("\n".join(log.splitlines()[-5:]))))
    if verdict:
        refuse(image, verdict)


def write_copy(path, data):
    """Writes data to path, unless path holds them already: the build then
    sees no change whatever the time stamps."""
    if os.path.isfile(path):
        with open(path, "rb") as f:
            if f.read() == data:
                return
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.replace(path + ".tmp", path)


def main(argv):
    args = parse(argv)
    image = args.image
    if not os.path.isfile(image):
        refuse(image, "is not a file")
    # Read once: whatever happens to the file from here on, these bytes are
    # the ones checked and the ones handed on.
    with open(image, "rb") as f:
        data = f.read()
    checks = ["size"] + ([] if args.skip_boot_check else ["boot signature"]) \
        + ([] if args.skip_fat_check else ["boot sector", "file system"]) \
        + ([] if args.skip_boot_check else ["a boot in qemu-system-i386 and what it shows"])
    print("checking %s: %s" % (image, ", ".join(checks)), flush=True)
    check_size(image, data)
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
    sys.exit(main(sys.argv[1:]))
