"""The main job's device checks on a made-up sysfs and mount table."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import blockdev  # noqa: E402
from product import FLOPPY_BYTES as FLOPPY  # noqa: E402


class FakeSystem:
    """A sysfs block folder, a mountinfo and a swaps file in a temporary folder."""

    def __init__(self):
        self.folder = tempfile.TemporaryDirectory()
        self.root = self.folder.name
        self.sysfs = os.path.join(self.root, "class", "block")
        os.makedirs(self.sysfs)
        self.mountinfo = os.path.join(self.root, "mountinfo")
        self.swaps = os.path.join(self.root, "swaps")
        self.mounts = []
        self.swapped = []
        self.write_tables()

    def write(self, path, text):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def disk(self, name, number, size, removable=False, model="", partitions=()):
        folder = os.path.join(self.root, "devices", name)
        self.write(os.path.join(folder, "dev"), "%d:%d\n" % number)
        self.write(os.path.join(folder, "size"), "%d\n" % (size // 512))
        self.write(os.path.join(folder, "removable"), "1\n" if removable else "0\n")
        if model:
            self.write(os.path.join(folder, "device", "model"), model + "\n")
        os.symlink(folder, os.path.join(self.sysfs, name))
        for index, (part, part_size) in enumerate(partitions, 1):
            inner = os.path.join(folder, part)
            self.write(os.path.join(inner, "dev"), "%d:%d\n" % (number[0], number[1] + index))
            self.write(os.path.join(inner, "size"), "%d\n" % (part_size // 512))
            self.write(os.path.join(inner, "partition"), "%d\n" % index)
            os.symlink(inner, os.path.join(self.sysfs, part))

    def mount(self, number, point):
        self.mounts.append("36 25 %d:%d / %s rw,relatime shared:1 - vfat /dev/x rw" % (number[0], number[1], point))
        self.write_tables()

    def swap(self, name):
        self.swapped.append("/dev/%s partition 1024 0 -2" % name)
        self.write_tables()

    def write_tables(self):
        self.write(self.mountinfo, "".join(line + "\n" for line in self.mounts))
        self.write(self.swaps, "Filename Type Size Used Priority\n" + "".join(line + "\n" for line in self.swapped))

    def inspect(self, name, number):
        return blockdev.inspect_number("/dev/" + name, number, self.sysfs, self.mountinfo, self.swaps)


class BlockDeviceTest(unittest.TestCase):
    def setUp(self):
        self.system = FakeSystem()
        self.addCleanup(self.system.folder.cleanup)

    def test_refusals(self):
        cases = [
            ("floppy", FLOPPY, None, False, None),
            ("no disk", 0, None, False, "no disk in the drive"),
            ("usb stick", 64 << 20, None, False, "not the 1,474,560"),
            ("usb stick, any size", 64 << 20, None, True, None),
            ("mounted floppy", FLOPPY, "/media/floppy", False, "mounted at /media/floppy"),
            ("mounted, any size", 64 << 20, "/mnt", True, "mounted at /mnt"),
        ]
        for index, (name, size, mounted, any_size, expected) in enumerate(cases):
            number = (8, 16 * index)
            self.system.disk("sd%s" % chr(ord("a") + index), number, size, removable=True)
            if mounted:
                self.system.mount(number, mounted)
            why = blockdev.refusal(self.system.inspect("sd%s" % chr(ord("a") + index), number), any_size)
            if expected is None:
                self.assertIsNone(why, name)
            else:
                self.assertIsNotNone(why, name)
                self.assertIn(expected, why, name)

    def test_a_mounted_partition_refuses_its_whole_disk(self):
        self.system.disk("sdb", (8, 16), 64 << 20, removable=True, model="USB DISK",
                         partitions=[("sdb1", 32 << 20), ("sdb2", 32 << 20)])
        self.system.mount((8, 18), "/media/stick")
        device = self.system.inspect("sdb", (8, 16))
        self.assertEqual(["/media/stick"], device.mounted)
        self.assertIn("mounted at /media/stick", blockdev.refusal(device, any_size=True))

    def test_a_disk_used_as_swap_is_in_use(self):
        self.system.disk("sdc", (8, 32), FLOPPY, removable=True)
        self.system.swap("sdc")
        self.assertIn("swap", blockdev.refusal(self.system.inspect("sdc", (8, 32))))

    def test_facts_of_a_usb_floppy_drive(self):
        self.system.disk("sdd", (8, 48), FLOPPY, removable=True, model="USB-FDU")
        device = self.system.inspect("sdd", (8, 48))
        self.assertEqual((FLOPPY, "USB-FDU", True, []), (device.size, device.model, device.removable, device.mounted))
        self.assertEqual("/dev/sdd: 1474560 bytes, model USB-FDU, removable yes", device.describe())

    def test_candidates_are_removable_disks_or_exactly_floppy_sized(self):
        self.system.disk("vda", (254, 0), 20 << 30, partitions=[("vda1", 20 << 30)])
        self.system.disk("sde", (8, 64), 64 << 20, removable=True, partitions=[("sde1", 64 << 20)])
        self.system.disk("loop0", (7, 0), FLOPPY)
        self.system.disk("loop1", (7, 1), 0)
        self.assertEqual(["loop0", "sde"], [device.name for device in blockdev.candidates(
            self.system.sysfs, self.system.mountinfo, self.system.swaps)])

    def test_a_plain_file_is_not_a_block_device(self):
        path = os.path.join(self.system.root, "floppy.img")
        with open(path, "wb") as f:
            f.write(b"\0" * FLOPPY)
        with self.assertRaises(ValueError):
            blockdev.inspect(path, self.system.sysfs, self.system.mountinfo, self.system.swaps)


if __name__ == "__main__":
    unittest.main()
