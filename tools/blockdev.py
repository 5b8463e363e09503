"""What the main job needs to know about a block device before it lets the
program overwrite it: its size, model and removable flag from sysfs, and
whether it or one of its partitions is mounted or used as swap."""
import os
import stat

from product import FLOPPY_BYTES


class Device:
    def __init__(self, path, name, size, model, removable, mounted):
        self.path, self.name, self.size = path, name, size
        self.model, self.removable, self.mounted = model, removable, mounted

    def describe(self):
        return "%s: %d bytes, model %s, removable %s%s" % (
            self.path, self.size, self.model or "(none)", "yes" if self.removable else "no",
            ", mounted at " + ", ".join(self.mounted) if self.mounted else "")


def _read(path, default=""):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return default


def _number(text):
    major, minor = text.split(":")
    return int(major), int(minor)


def _mount_points(mountinfo, numbers):
    """Mount points (and swap) of the devices with these major:minor numbers."""
    found = []
    for line in _read(mountinfo).splitlines():
        fields = line.split()
        if len(fields) > 4 and _number(fields[2]) in numbers:
            found.append(fields[4])
    return found


def _swaps(swaps, names):
    found = []
    for line in _read(swaps).splitlines()[1:]:
        fields = line.split()
        if fields and os.path.basename(fields[0]) in names:
            found.append("swap")
    return found


def inspect(path, sysfs="/sys/class/block", mountinfo="/proc/self/mountinfo", swaps="/proc/swaps"):
    """A Device for a block device path. Raises ValueError for anything else."""
    real = os.path.realpath(path)
    info = os.stat(real)
    if not stat.S_ISBLK(info.st_mode):
        raise ValueError("%s is not a block device" % path)
    return inspect_number(path, (os.major(info.st_rdev), os.minor(info.st_rdev)), sysfs, mountinfo, swaps)


def inspect_number(path, number, sysfs="/sys/class/block", mountinfo="/proc/self/mountinfo", swaps="/proc/swaps"):
    name = None
    for entry in sorted(os.listdir(sysfs)):
        if _read(os.path.join(sysfs, entry, "dev"), "0:0") == "%d:%d" % number:
            name = entry
    if name is None:
        raise ValueError("%s is not in %s" % (path, sysfs))
    folder = os.path.join(sysfs, name)
    # A partition's own folder has no removable flag or model: its disk's has.
    disk = os.path.dirname(os.path.realpath(folder)) if os.path.exists(os.path.join(folder, "partition")) else folder
    size = int(_read(os.path.join(folder, "size"), "0")) * 512
    model = _read(os.path.join(disk, "device", "model"))
    if not model and os.path.exists(os.path.join(disk, "loop")):
        model = "loop of " + (_read(os.path.join(disk, "loop", "backing_file")) or "nothing")
    removable = _read(os.path.join(disk, "removable"), "0") == "1"

    numbers, names = {number}, {name}
    for entry in sorted(os.listdir(folder)):
        if os.path.exists(os.path.join(folder, entry, "partition")):
            numbers.add(_number(_read(os.path.join(folder, entry, "dev"), "0:0")))
            names.add(entry)
    mounted = _mount_points(mountinfo, numbers) + _swaps(swaps, names)
    return Device(path, name, size, model, removable, mounted)


def refusal(device, any_size=False):
    """Why the main job must not write to this device, or None."""
    if device.mounted:
        return "%s is in use (mounted at %s): unmount it first" % (device.path, ", ".join(device.mounted))
    if device.size == 0:
        return "%s has a size of 0: no disk in the drive" % device.path
    if device.size != FLOPPY_BYTES and not any_size:
        return ("%s holds %d bytes, not the 1,474,560 of a 1.44 MB floppy: it is probably not a floppy "
                "(give --any-size to write the image to its first 1,474,560 bytes anyway)" % (device.path, device.size))
    return None


def candidates(sysfs="/sys/class/block", mountinfo="/proc/self/mountinfo", swaps="/proc/swaps"):
    """Whole disks that can be a floppy: removable, or exactly 1,474,560 bytes."""
    found = []
    for name in sorted(os.listdir(sysfs)):
        folder = os.path.join(sysfs, name)
        if os.path.exists(os.path.join(folder, "partition")):
            continue
        number = _number(_read(os.path.join(folder, "dev"), "0:0"))
        device = inspect_number("/dev/" + name, number, sysfs, mountinfo, swaps)
        if device.removable or device.size == FLOPPY_BYTES:
            found.append(device)
    return found
