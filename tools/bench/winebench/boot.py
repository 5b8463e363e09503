"""Boots of a floppy image in qemu-system-i386, with no display: the stock
image's banner on COM1, and the watch of a disk's boot through SeaBIOS's log
and the VGA text screen, with the verdict on what the disk showed."""
import json
import os
import select
import subprocess
import time

BANNER = "Quorvel bootable floppy: boot sector started."
BOOTING = "Booting from Floppy..."
BOOT_SECONDS = 30  # for the BIOS to get to the floppy
# The whole watch after the jump to the boot sector, however still the
# screen: a slow loader may pause, then fail, or start the boot again.
WATCH_SECONDS = 8
POLL_SECONDS = 0.1
# The watch counts the guest's own time, the BIOS clock at 0040:006C: on a
# loaded host qemu runs slower than real time, and a disk that reboots after
# 7 s of its own time would otherwise do so after the watch.
BIOS_CLOCK = 0x46C
TICKS_A_SECOND = 1193182 / 65536
TICKS_A_DAY = 0x1800B0  # the clock goes back to 0 at midnight
# A clock that stands this long has its interrupts off: the host's time
# counts then, as nothing the disk waits for by the clock can come.
STOPPED_SECONDS = 1
# However slow the guest, the watch ends after this many times its length.
SLOWEST = 4
SCREEN = (0xB8000, 80, 25)  # the VGA text buffer: address, columns, rows
# What boot sectors, loaders and BIOSes print when the disk does not start a
# system, lower case, blanks as one.
NO_SYSTEM = [
    # MS-DOS and PC DOS boot sectors and IO.SYS
    "non-system disk", "disk boot failure", "disk i/o error", "bad or missing command interpreter",
    "cannot load command",
    # Windows 95, 98 and Me
    "invalid system disk", "replace the disk, and then press any key",
    # FreeDOS's boot sector and kernel
    "no kernel sys", "kernel.sys not found", "boot error", "enter the full shell command line",
    # master boot records (a hard disk's image)
    "error loading operating system", "missing operating system", "invalid partition table",
    "operating system not found",
    # the NT family's boot sectors
    "ntldr is missing", "bootmgr is missing", "ntldr is compressed", "bootmgr is compressed",
    "a disk read error occurred", "remove disks or other media",
    # loaders: SYSLINUX, GRUB
    "could not find kernel image", "could not find ldlinux", "geom error", "grub read error", "grub rescue",
    # BIOSes and the stubs that format tools write
    "not a bootable disk", "no bootable device", "no boot device", "no system disk", "boot failure",
    "reboot and select proper boot device", "insert boot media", "no rom basic",
]


def floppy_drive(image):
    """qemu's -drive for image as a read-only floppy; a comma doubled is a comma."""
    return "file=%s,format=raw,if=floppy,readonly=on" % image.replace(",", ",,")


def boot_serial_output(image, seconds=20):
    """Boots a floppy image and returns what it wrote to COM1 once the
    banner is there or the time is up."""
    out = image + ".serial"
    if os.path.exists(out):
        os.remove(out)
    process = subprocess.Popen(
        ["qemu-system-i386", "-drive", floppy_drive(image),
         "-boot", "a", "-display", "none", "-serial", "file:" + out, "-no-reboot", "-monitor", "none"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    text = ""
    deadline = time.time() + seconds
    try:
        while time.time() < deadline:
            if os.path.exists(out):
                with open(out, errors="replace") as f:
                    text = f.read()
                if BANNER in text:
                    break
            time.sleep(0.2)
    finally:
        process.kill()
        process.wait()
    return text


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
    """The 80 columns of each row of the VGA text buffer (character,
    attribute pairs)."""
    _, columns, rows = SCREEN
    text = bytes(b if b >= 0x20 else 0x20 for b in screen[0:2 * columns * rows:2]).decode("cp437")
    return [text[row * columns:(row + 1) * columns] for row in range(rows)]


def disk_rows(rows, log):
    """The screen's rows with those that SeaBIOS also wrote to its log made
    blank: what is left is the disk's own."""
    bios = {line.strip() for line in complete_lines(log)}
    return [" " * len(row) if row.strip() in bios else row for row in rows]


def joined(rows):
    """Rows as the text they show: a row written up to its last column goes
    on in the next one (the BIOS wraps there, also inside a word); any other
    row ended with a new line."""
    text = ""
    for row in rows:
        text += row if row[-1:] != " " else row.rstrip() + " "
    return " ".join(text.split())


def no_system_message(rows):
    """The disk's words from the row of the first "no system" message on,
    over three rows, or None. The message may wrap onto the next row."""
    for at in range(len(rows)):
        near = [joined(rows[at:at + 2]).lower(), " ".join(" ".join(rows[at:at + 2]).split()).lower()]
        if any(words in text for words in NO_SYSTEM for text in near):
            return joined(rows[at:at + 3])
    return None


def text_rows(rows):
    """The rows that hold text, without their blanks at either end."""
    return [row.strip() for row in rows if row.strip()]


class BootWatch:
    """Judges a boot from what is seen at each poll after the jump to the
    boot sector. verdict is None while the watch goes on, then "" for a disk
    that boots, or ("reboot" | "message" | "nothing", words) for one that
    does not. shown is the disk's rows with text, as last seen."""

    def __init__(self, seconds=WATCH_SECONDS):
        self.seconds = seconds
        self.verdict = None
        self.shown = []
        self.message = None
        self.previous = None

    def see(self, log, rows, watched):
        """log: SeaBIOS's log so far; rows: the screen's rows (disk_rows);
        watched: the seconds since the jump."""
        if complete_lines(log).count(BOOTING) > 1:
            self.verdict = ("reboot", "it starts the boot again (a second \"%s\" from the BIOS)" % BOOTING)
            return self.verdict
        if text_rows(rows):
            self.shown = text_rows(rows)
        message = no_system_message(rows)
        settled = rows == self.previous
        self.previous = rows
        if message:
            self.message = message
        # A message is quoted once it stood for a poll, so that it is whole;
        # one that went from the screen counts as it was last seen.
        if self.message and (not message or settled or watched >= self.seconds):
            self.verdict = ("message", "it says \"%s\"" % self.message)
        elif watched >= self.seconds:
            self.verdict = "" if self.shown else (
                "nothing", "it shows nothing on the screen within %d s of the jump to its boot sector"
                % self.seconds)
        return self.verdict


class GuestClock:
    """The seconds of the watch, by the guest's BIOS clock since the jump
    (ticks at host time now), never more than the host's own: the BIOS sets
    its clock again from the RTC after a reset, and that leap is no time the
    disk had. By the host's time while that clock stands still, and at most
    SLOWEST times the watch by the host's time."""

    def __init__(self, ticks, now, seconds=WATCH_SECONDS):
        self.first, self.start, self.seconds = ticks, now, seconds
        self.last, self.changed = ticks, now

    def watched(self, ticks, now):
        if ticks != self.last:
            self.last, self.changed = ticks, now
        guest = (ticks - self.first) % TICKS_A_DAY / TICKS_A_SECOND
        host = now - self.start
        if now - self.changed >= STOPPED_SECONDS:
            guest = max(guest, host)
        guest = min(guest, host)
        if host >= SLOWEST * self.seconds:
            guest = max(guest, self.seconds)
        return guest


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

    def memory(self, address, size, path):
        self.command("pmemsave", val=address, size=size, filename=path)
        with open(path, "rb") as f:
            return f.read()

    def screen(self, path):
        address, columns, rows = SCREEN
        return self.memory(address, 2 * columns * rows, path)

    def ticks(self, path):
        """The guest's BIOS clock."""
        return int.from_bytes(self.memory(BIOS_CLOCK, 4, path), "little")


def read_log(path):
    if not os.path.exists(path):
        return ""
    with open(path, errors="replace") as f:
        return f.read()


def indented(text):
    return "".join("\n  " + line for line in text.strip().splitlines())


def watch_boot(qemu, image, folder, seconds=WATCH_SECONDS):
    """Boots image as drive A:, with no display, and watches SeaBIOS's debug
    log (port 0x402) and the screen for the whole watch. Returns the log,
    the verdict (None when the BIOS did not get to the floppy in time, ""
    for a disk that boots, the BIOS's words, or a BootWatch verdict) and the
    disk's rows with text. A reset is not stopped (no -no-reboot): the BIOS
    then starts again, and says so in its log. Raises OSError, with qemu's
    own words, when qemu cannot be worked."""
    log = os.path.join(folder, "seabios.log")
    screen = os.path.join(folder, "screen")
    ticks = os.path.join(folder, "ticks")
    process = subprocess.Popen(
        [qemu, "-drive", floppy_drive(image), "-boot", "a", "-display", "none", "-nic", "none",
         "-serial", "none", "-qmp", "stdio", "-chardev", "file,id=bios,path=" + log.replace(",", ",,"),
         "-device", "isa-debugcon,iobase=0x402,chardev=bios"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    text, verdict, watch = "", None, BootWatch(seconds)
    try:
        monitor = Monitor(process)
        deadline = time.time() + BOOT_SECONDS
        clock = None
        while verdict is None:
            text = read_log(log)
            if clock is None:
                words = bios_verdict(text)
                if words == "":
                    clock = GuestClock(monitor.ticks(ticks), time.time(), seconds)
                elif words:
                    verdict = ("bios", "the BIOS says: " + words)
                elif time.time() > deadline:
                    break
            else:
                rows = disk_rows(screen_rows(monitor.screen(screen)), text)
                verdict = watch.see(text, rows, clock.watched(monitor.ticks(ticks), time.time()))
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
    return text, verdict, watch.shown
