"""What the main job needs to know about a block device before it lets the
program overwrite it. lsblk gives its size, model, removable and read-only
flags and what of its tree (partitions, device-mapper volumes, md arrays on
it) is mounted or used as swap. sysfs gives what lsblk does not show: a loop
device over it, and the kind of each holder. An exclusive open tells whether
anything else, the kernel or a process, has claimed it."""
import errno
import json
import os
import re
import stat
import subprocess

from product import FLOPPY_BYTES

SYSFS = "/sys/class/block"
COLUMNS = "NAME,PATH,PKNAME,SIZE,MODEL,RM,RO,TYPE,MOUNTPOINTS"


class Device:
    def __init__(self, path, name, size, model, removable, read_only, users):
        self.path, self.name, self.size = path, name, size
        self.model, self.removable, self.read_only = model, removable, read_only
        self.users = users  # what holds it, one phrase each

    def describe(self):
        return "%s: %s bytes, model %s, removable %s%s%s" % (
            self.path, "{:,}".format(self.size), self.model or "(none)", "yes" if self.removable else "no",
            ", read-only" if self.read_only else "", "".join(", " + use for use in self.users))


def lsblk(path=None):
    """lsblk's tree of one device (or of all), as a list of its nodes; empty
    for a device with no medium, such as an unbound loop device."""
    done = subprocess.run(["lsblk", "--json", "--bytes", "--output", COLUMNS] + ([path] if path else []),
                          capture_output=True, text=True)
    if done.returncode != 0 or not done.stdout.strip():
        return []
    return json.loads(done.stdout)["blockdevices"]


def _read(path, default=""):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return default


def _tree(node):
    yield node
    for child in node.get("children") or []:
        yield from _tree(child)


def _holder(name, sysfs):
    """What a holder in sysfs is, in a user's words."""
    folder = os.path.join(sysfs, name)
    if name.startswith("dm-"):
        mapped = _read(os.path.join(folder, "dm", "name"), name)
        kind = "an LVM volume" if _read(os.path.join(folder, "dm", "uuid")).startswith("LVM-") else \
            "a device-mapper device"
        return "held by %s (%s)" % (kind, mapped)
    if name.startswith("md"):
        return "held by an md RAID array (%s)" % name
    return "held by %s" % name


def _loops_over(paths, sysfs):
    """The names of the loop devices whose backing file is one of paths."""
    found = []
    for name in sorted(os.listdir(sysfs)):
        backing = _read(os.path.join(sysfs, name, "loop", "backing_file"))
        if backing and os.path.realpath(backing) in paths:
            found.append(name)
    return found


def users(node, sysfs=SYSFS):
    """What uses the device of this lsblk node or anything in its tree:
    mounts, swap, holders (LVM, md, dm) and loop devices over it."""
    found, paths = [], set()
    for part in _tree(node):
        paths.add(part.get("path") or "/dev/" + part["name"])
        where = "" if part is node else part["name"] + " "
        for point in part.get("mountpoints") or []:
            if point == "[SWAP]":
                found.append("%sused as swap" % where)
            elif point:
                found.append("%smounted at %s" % (where, point))
        for holder in sorted(os.listdir(os.path.join(sysfs, part["name"], "holders"))
                             if os.path.isdir(os.path.join(sysfs, part["name"], "holders")) else []):
            phrase = _holder(holder, sysfs)
            if phrase not in found:
                found.append(phrase)
    return found + ["under another loop device (%s)" % name for name in _loops_over(paths, sysfs)]


def describe_node(path, node, sysfs=SYSFS, parent=None):
    """A Device from an lsblk node; parent: the node of a partition's disk,
    whose model and removable flag the partition shares."""
    disk = parent or node
    model = (disk.get("model") or "").strip()
    if not model and disk.get("type") == "loop":
        model = "loop of " + (_read(os.path.join(sysfs, disk["name"], "loop", "backing_file")) or "nothing")
    return Device(path, node["name"], int(node.get("size") or 0), model, bool(disk.get("rm")),
                  bool(node.get("ro")), users(node, sysfs))


def inspect(path, sysfs=SYSFS):
    """A Device for a block device path. Raises ValueError for anything else."""
    real = os.path.realpath(path)
    if not stat.S_ISBLK(os.stat(real).st_mode):
        raise ValueError("%s is not a block device" % path)
    tree = lsblk(real)
    if not tree:
        return Device(path, os.path.basename(real), 0, "", False, False, [])
    node = tree[0]
    parent = None
    if node.get("type") == "part" and node.get("pkname"):
        parent = (lsblk("/dev/" + node["pkname"]) or [None])[0]
    return describe_node(path, node, sysfs, parent)


def _openers(real):
    """Processes with the device open, as "process PID (NAME)"."""
    found = []
    for pid in sorted((p for p in os.listdir("/proc") if p.isdigit()), key=int):
        if int(pid) == os.getpid():
            continue
        try:
            fds = os.listdir("/proc/%s/fd" % pid)
            if any(os.path.realpath("/proc/%s/fd/%s" % (pid, fd)) == real for fd in fds):
                found.append("process %s (%s)" % (pid, _read("/proc/%s/comm" % pid, "?")))
        except OSError:
            continue
    return found


def _unescape(field):
    """A field of /proc/self/mounts, whose blanks are written in octal."""
    return re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), field)


def _writers(info, proc):
    """The processes that hold the file of os.stat info open for writing, as
    "open for writing by process PID (NAME)": each one's descriptors, and
    their flags in fdinfo."""
    found = []
    for pid in sorted((p for p in os.listdir(proc) if p.isdigit()), key=int):
        if int(pid) == os.getpid():
            continue
        folder = os.path.join(proc, pid)
        try:
            fds = os.listdir(os.path.join(folder, "fd"))
        except OSError:
            continue
        for fd in fds:
            try:
                seen = os.stat(os.path.join(folder, "fd", fd))
                if (seen.st_dev, seen.st_ino) != (info.st_dev, info.st_ino):
                    continue
                flags = int(re.search(r"^flags:\s*([0-7]+)", _read(os.path.join(folder, "fdinfo", fd)), re.M)
                            .group(1), 8)
            except (OSError, AttributeError):
                continue
            if flags & os.O_ACCMODE in (os.O_WRONLY, os.O_RDWR):
                found.append("open for writing by process %s (%s)" % (pid, _read(os.path.join(folder, "comm"), "?")))
                break
    return found


def file_users(path, sysfs=SYSFS, mounts="/proc/self/mounts", proc="/proc"):
    """What uses a plain file that the job is about to overwrite: a loop
    device over it (the kernel holds no descriptor that a process scan would
    see), a mount of it or on it, a process that has it open for writing."""
    real = os.path.realpath(path)
    found = ["the backing file of loop device %s" % name for name in _loops_over({real}, sysfs)]
    with open(mounts) as f:
        for line in f:
            fields = line.split()
            if len(fields) > 1 and real in (_unescape(fields[0]), _unescape(fields[1])):
                found.append("mounted (%s on %s)" % (_unescape(fields[0]), _unescape(fields[1])))
    return found + _writers(os.stat(real), proc)


def claimed(path):
    """Why an exclusive open of the device is refused, or None when it is not."""
    real = os.path.realpath(path)
    try:
        os.close(os.open(real, os.O_RDONLY | os.O_EXCL | os.O_CLOEXEC))
        return None
    except OSError as error:
        if error.errno != errno.EBUSY:
            raise
    openers = _openers(real)
    if openers:
        return "held open by " + ", ".join(openers)
    return "claimed by the kernel (a mount, swap or another device on it)"


def refusal(device, any_size=False):
    """Why the main job must not write to this device, or None."""
    if device.users:
        return "%s is in use (%s): free it first" % (device.path, "; ".join(device.users))
    if device.size == 0:
        return "%s has a size of 0: no disk in the drive" % device.path
    if device.read_only:
        return "%s is read-only (a write-protected disk, or a read-only device): nothing can be written" % device.path
    if device.size < FLOPPY_BYTES:
        return "%s holds %s bytes, less than the 1,474,560 of the image: it cannot hold it" % (
            device.path, "{:,}".format(device.size))
    if device.size != FLOPPY_BYTES and not any_size:
        return ("%s holds %s bytes, not the 1,474,560 of a 1.44 MB floppy: it is probably not a floppy "
                "(give --any-size to write the image to its first 1,474,560 bytes anyway)"
                % (device.path, "{:,}".format(device.size)))
    return None


def candidates(tree=None, sysfs=SYSFS):
    """Whole disks that can be a floppy: removable, or exactly 1,474,560 bytes."""
    found = []
    for node in lsblk() if tree is None else tree:
        if node.get("type") == "part":
            continue
        device = describe_node(node.get("path") or "/dev/" + node["name"], node, sysfs)
        if device.removable or device.size == FLOPPY_BYTES:
            found.append(device)
    return found
