#!/usr/bin/env python3
"""Checks that a file is a 1.44 MB FAT12 floppy image that a PC boots from,
before a creator is built around it. Exits with 1 and the reason on the first
check that fails:

  size            exactly 1,474,560 bytes
  boot signature  55AA at offset 510
  boot sector     the BPB of a 1.44 MB FAT12 floppy: 512 bytes a sector,
                  2,880 sectors, 18 a track, 2 heads, media F0h, FAT12
  file system     fsck.fat -n (dosfstools) and mdir (mtools) find no fault
  boot            SeaBIOS in qemu-system-i386 boots it (what the disk itself
                  prints is not looked at)"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

FLOPPY_BYTES = 1474560
OTHER_FLOPPIES = {163840: "160 KB", 184320: "180 KB", 327680: "320 KB", 368640: "360 KB", 737280: "720 KB",
                  1228800: "1.2 MB", 1720320: "1.68 MB", 2949120: "2.88 MB"}
# The fields of a 1.44 MB floppy's BPB: name, offset, format, value.
GEOMETRY = [("bytes a sector", 11, "<H", 512), ("sectors", 19, "<H", 2880), ("sectors a track", 24, "<H", 18),
            ("heads", 26, "<H", 2), ("media", 21, "<B", 0xF0)]
FAT12_CLUSTERS = 4085  # fewer clusters than this make a FAT12 volume
BOOT_SECONDS = 30


def parse(argv):
    parser = argparse.ArgumentParser(prog="check-image.py", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("image", metavar="FILE")
    parser.add_argument("--skip-boot-check", action="store_true",
                        help="for a disk meant not to boot: no boot signature check and no boot in qemu")
    parser.add_argument("--skip-fat-check", action="store_true",
                        help="for a disk with no FAT file system (a raw boot loader): no check of the BPB, "
                             "fsck.fat or mtools; the size is still checked")
    return parser.parse_args(argv)


def refuse(image, why):
    sys.exit("refused: %s %s" % (image, why))


def check_size(image):
    size = os.path.getsize(image)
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


def check_file_system(image):
    done = subprocess.run([tool("fsck.fat"), "-n", image], stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, errors="replace")
    if done.returncode != 0:
        # Without its version line, the blank lines and its word that it changed nothing.
        report = "\n".join(line for line in (done.stdout + done.stderr).splitlines()[1:]
                           if line.strip() and line != "Leaving filesystem unchanged.")
        refuse(image, "is refused by fsck.fat -n:" + indented(report))
    done = subprocess.run([tool("mdir"), "-a", "-i", image, "::"], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, errors="replace")
    if done.returncode != 0:
        refuse(image, "is refused by mtools (mdir):" + indented(done.stderr or done.stdout))


def bios_verdict(log):
    """What SeaBIOS's log says of the floppy: None while it has not tried it,
    "" once it jumped to the boot sector, or its words of refusal. A line
    that the BIOS is still writing does not count yet."""
    lines = log[:log.rfind("\n") + 1].splitlines()
    if "Booting from Floppy..." not in lines:
        return None
    for line in lines[lines.index("Booting from Floppy...") + 1:]:
        if line.startswith("Booting from 0000:7c00"):
            return ""
        if line.startswith("Boot failed") or line.startswith("No bootable device"):
            return line.strip()
    return None


def boot_log(image, seconds=BOOT_SECONDS):
    """Boots image as drive A: and returns SeaBIOS's debug log (port 0x402)
    once it says what became of the floppy, or when the time is up."""
    with tempfile.TemporaryDirectory(prefix="quorvel-boot-") as folder:
        log = os.path.join(folder, "seabios.log")
        process = subprocess.Popen(
            [tool("qemu-system-i386"), "-drive", "file=%s,format=raw,if=floppy,readonly=on" % image,
             "-boot", "a", "-display", "none", "-nic", "none", "-serial", "none", "-monitor", "none",
             "-no-reboot", "-chardev", "file,id=bios,path=" + log,
             "-device", "isa-debugcon,iobase=0x402,chardev=bios"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        text = ""
        deadline = time.time() + seconds
        try:
            while time.time() < deadline:
                ended = process.poll() is not None
                if os.path.exists(log):
                    with open(log, errors="replace") as f:
                        text = f.read()
                if bios_verdict(text) is not None or ended:
                    break
                time.sleep(0.1)
        finally:
            if process.poll() is None:
                process.kill()
            errors = process.communicate()[1]
        if not text and errors:
            sys.exit("cannot boot %s in qemu-system-i386:%s" % (image, indented(errors)))
        return text


def check_boot(image):
    log = boot_log(image)
    verdict = bios_verdict(log)
    if verdict is None:
        refuse(image, "was not booted: the BIOS did not get to the floppy (within %d s); its last words:%s"
               % (BOOT_SECONDS, indented("\n".join(log.splitlines()[-5:]))))
    if verdict:
        refuse(image, "does not boot; the BIOS says: " + verdict)


def main(argv):
    args = parse(argv)
    image = args.image
    if not os.path.isfile(image):
        refuse(image, "is not a file")
    checks = ["size"] + ([] if args.skip_boot_check else ["boot signature"]) \
        + ([] if args.skip_fat_check else ["boot sector", "file system"]) \
        + ([] if args.skip_boot_check else ["a boot in qemu-system-i386"])
    print("checking %s: %s" % (image, ", ".join(checks)), flush=True)
    check_size(image)
    with open(image, "rb") as f:
        data = f.read()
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
        check_file_system(image)
    if not args.skip_boot_check:
        check_boot(image)
    print("%s: the checks passed" % image)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
