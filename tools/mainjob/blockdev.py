"""What the main job needs to know about a block device before it lets the
program overwrite it. lsblk gives its size, model, removable and read-only
flags and what of its tree (partitions, device-mapper volumes, md arrays on
it) is mounted or used as swap. sysfs gives what lsblk does not show: a loop
device over it, and the kind of each holder. An exclusive open tells whether
anything else, the kernel or a process, has claimed it."""
import errno
import fcntl
import json
import os
import re
import stat
import struct
import subprocess

from product import FLOPPY_BYTES

SYSFS = "/sys/class/block"
DEV = "/dev"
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


LOOP_GET_STATUS64 = 0x4C05
# lo_device, lo_inode, lo_rdevice, and the rest of struct loop_info64.
LOOP_INFO64 = struct.Struct("<QQQ208x")


def identity(info):
    """What an os.stat result is, whatever path reached it: a block device
    by its device number, anything else by its file system and inode."""
    if stat.S_ISBLK(info.st_mode):
        return ("rdev", info.st_rdev)
    return (info.st_dev, info.st_ino)


def loop_backing(name, sysfs=SYSFS):
    """The identities of what lies behind loop device name; empty when it has
    nothing. The kernel's LOOP_GET_STATUS64 names the file itself, whatever
    path reaches it; where the device cannot be opened (not root), the path
    in sysfs is looked up, if it still names the same inode."""
    text = _read(os.path.join(sysfs, name, "loop", "backing_file"))
    if not text:
        return set()
    found, inode = set(), None
    try:
        fd = os.open(os.path.join(DEV, name), os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
        try:
            status = fcntl.ioctl(fd, LOOP_GET_STATUS64, bytes(LOOP_INFO64.size))
        finally:
            os.close(fd)
        device, inode, rdevice = LOOP_INFO64.unpack(status)
        found.add((device, inode))
        if rdevice:
            found.add(("rdev", rdevice))
    except OSError:
        pass
    try:
        info = os.stat(text)
        if inode is None or info.st_ino == inode:  # the path may name another file by now
            found.add(identity(info))
    except OSError:
        pass
    return found


def _chain(name, sysfs):
    """Loop device name (or the one a partition of it lies on), and each
    loop device that it lies over in turn, with the identities of what each
    lies over."""
    if os.path.exists(os.path.join(sysfs, name, "partition")):
        name = os.path.basename(os.path.dirname(os.path.realpath(os.path.join(sysfs, name))))
    seen, todo = set(), [name]
    while todo:
        loop = todo.pop()
        found = loop_backing(loop, sysfs) - seen
        seen |= found
        yield loop, found
        for each in found:
            if each[0] == "rdev":
                inner = os.path.join(sysfs, "..", "..", "dev", "block", "%d:%d" % (os.major(each[1]),
                                                                                   os.minor(each[1])))
                todo.append(os.path.basename(os.path.realpath(inner)))


def behind(name, sysfs=SYSFS):
    """The identities of what loop device name (or a partition of one)
    writes to in the end: its backing file or device, and what lies behind
    that one when it is a loop device too. Each is another name of the
    device's bytes."""
    return set().union(*(found for _, found in _chain(name, sysfs)))


def files_behind(name, sysfs=SYSFS):
    """(path, os.stat result) of the plain files that loop device name
    writes to in the end, while the kernel's path still names them."""
    files = []
    for loop, found in _chain(name, sysfs):
        path = _read(os.path.join(sysfs, loop, "loop", "backing_file"))
        try:
            info = os.stat(path)
        except OSError:
            continue
        if stat.S_ISREG(info.st_mode) and identity(info) in found:
            files.append((path, info))
    return files


def _loops_over(identities, sysfs):
    """The names of the loop devices over something with one of the
    identities."""
    return [name for name in sorted(os.listdir(sysfs))
            if os.path.isdir(os.path.join(sysfs, name, "loop")) and loop_backing(name, sysfs) & identities]


def users(node, sysfs=SYSFS):
    """What uses the device of this lsblk node or anything in its tree:
    mounts, swap, holders (LVM, md, dm) and loop devices over it."""
    found, identities = [], set()
    for part in _tree(node):
        identities |= _device_identities(part, sysfs)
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
    return found + ["under another loop device (%s)" % name for name in _loops_over(identities, sysfs)]


def _device_identities(node, sysfs):
    """The device number of an lsblk node, from sysfs and from its node."""
    found = set()
    text = _read(os.path.join(sysfs, node["name"], "dev"))
    if re.fullmatch(r"\d+:\d+", text):
        major, minor = text.split(":")
        found.add(("rdev", os.makedev(int(major), int(minor))))
    try:
        info = os.stat(node.get("path") or os.path.join(DEV, node["name"]))
        if stat.S_ISBLK(info.st_mode):
            found.add(identity(info))
    except OSError:
        pass
    return found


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


# The environment entry that marks the processes of this job (its own Wine,
# its pass-through), which the scans below leave out.
OURS = None


def _ours(folder):
    if int(os.path.basename(folder)) == os.getpid():
        return True
    if OURS is None:
        return False
    try:
        with open(os.path.join(folder, "environ"), "rb") as f:
            return OURS.encode() in f.read().split(b"\0")
    except OSError:
        return False


def _holders(target, proc, writing):
    """The processes that hold what has the identity target open (with
    writing, only those that may write through it), as "process PID (NAME)":
    each one's descriptors, and their flags in fdinfo."""
    found = []
    for pid in sorted((p for p in os.listdir(proc) if p.isdigit()), key=int):
        folder = os.path.join(proc, pid)
        try:
            fds = os.listdir(os.path.join(folder, "fd"))
        except OSError:
            continue
        for fd in fds:
            try:
                if identity(os.stat(os.path.join(folder, "fd", fd))) != target:
                    continue
                flags = int(re.search(r"^flags:\s*([0-7]+)", _read(os.path.join(folder, "fdinfo", fd)), re.M)
                            .group(1), 8)
            except (OSError, AttributeError):
                continue
            if writing and flags & os.O_ACCMODE not in (os.O_WRONLY, os.O_RDWR):
                continue
            if not _ours(folder):
                found.append("process %s (%s)" % (pid, _read(os.path.join(folder, "comm"), "?")))
            break
    return found


def _unescape(field):
    """A field of /proc/self/mounts, whose blanks are written in octal."""
    return re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), field)


def writers(info, proc="/proc"):
    """What has the file or device of os.stat info open for writing, as
    "open for writing by process PID (NAME)"."""
    return ["open for writing by " + holder for holder in _holders(identity(info), proc, True)]


def writers_behind(identities, proc="/proc"):
    """What has one of the identities that a loop device lies over open for
    writing."""
    return ["what it lies over is open for writing by " + holder
            for each in sorted(identities, key=str) for holder in _holders(each, proc, True)]


def _mounts(mounts):
    """(source, mount point) of each line of a mount table."""
    with open(mounts) as f:
        for line in f:
            fields = line.split()
            if len(fields) > 1:
                yield _unescape(fields[0]), _unescape(fields[1])


def _same(path, target):
    try:
        return identity(os.stat(path)) == target
    except OSError:
        return False


def file_users(info, sysfs=SYSFS, mounts="/proc/self/mounts", proc="/proc"):
    """What uses the plain file of os.stat info, by its identity, whatever
    path reaches it: a loop device over it (the kernel holds no descriptor
    that a process scan would see), a mount of it or on it, a process that
    has it open for writing."""
    target = identity(info)
    found = ["the backing file of loop device %s" % name for name in _loops_over({target}, sysfs)]
    for source, point in _mounts(mounts):
        if (source.startswith("/") and _same(source, target)) or _same(point, target):
            found.append("mounted (%s on %s)" % (source, point))
    return found + writers(info, proc)


def claimed(path):
    """Why an exclusive open of the device is refused, or None when it is not."""
    real = os.path.realpath(path)
    try:
        os.close(os.open(real, os.O_RDONLY | os.O_EXCL | os.O_CLOEXEC))
        return None
    except OSError as error:
        if error.errno != errno.EBUSY:
            raise
    openers = _holders(identity(os.stat(real)), "/proc", False)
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


def is_build_folder(folder):
    """Whether folder is a build folder of the creator (the stock build/, or
    one that QUORVEL_BUILD names): it holds what the build and the runs
    make there."""
    return any(os.path.exists(os.path.join(folder, *part))
               for part in (("native", "CMakeCache.txt"), ("windows", "CMakeCache.txt"), ("wine", "prefix")))


def _mountinfo(path):
    """(device, root, mount point) of each mount in /proc/self/mountinfo:
    root is the folder of the device's file system seen at the mount point
    (not / for a bind mount of a folder or a file)."""
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) > 4:
                yield fields[2], _unescape(fields[3]), _unescape(fields[4])


def _inside(path, folder):
    return path == folder or path.startswith(folder.rstrip("/") + "/")


def _ancestors(real, mounts, seen):
    """The folders that real lies in, also those that a bind mount on the way
    hides: the folder that the mount shows, seen through another mount of the
    same file system."""
    if real in seen:
        return
    seen.add(real)
    folder = real
    while True:
        yield folder
        for device, root, point in mounts:
            if point != folder or root == "/":
                continue
            rest = real[len(point):].lstrip("/")
            for other_device, other_root, other_point in mounts:
                if other_device == device and _inside(root, other_root) and (other_root, other_point) != (root, point):
                    shown = os.path.join(other_point, root[len(other_root):].lstrip("/"), rest).rstrip("/")
                    yield from _ancestors(os.path.normpath(shown), mounts, seen)
        if folder == "/":
            return
        folder = os.path.dirname(folder)


def build_folder_around(path, known=(), mountinfo="/proc/self/mountinfo"):
    """The build folder that path lies in, however it is reached (links,
    bind mounts), or None; known: build folders that are such by name."""
    wanted = set()
    for folder in known:
        try:
            wanted.add(identity(os.stat(folder)))
        except OSError:
            pass
    mounts = list(_mountinfo(mountinfo))
    for folder in _ancestors(os.path.realpath(path), mounts, set()):
        if folder == os.path.realpath(path):
            continue
        try:
            if identity(os.stat(folder)) in wanted or is_build_folder(folder):
                return folder
        except OSError:
            continue
    return None
