"""The main job's device checks on made-up lsblk trees and a made-up sysfs."""
import os
import subprocess
import sys
import stat
import tempfile
import unittest
from unittest import mock

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.path[:0] = [os.path.join(TOOLS, "mainjob"), TOOLS, os.path.join(TOOLS, "bench")]
import blockdev  # noqa: E402
from product import FLOPPY_BYTES as FLOPPY  # noqa: E402


def node(name, size, kind="disk", removable=False, read_only=False, model=None, mounted=None, children=()):
    """One device as lsblk --json --bytes shows it."""
    return {"name": name, "path": "/dev/" + name, "pkname": None, "size": size, "model": model, "rm": removable,
            "ro": read_only, "type": kind, "mountpoints": [mounted], "children": list(children) or None}


class FakeSysfs:
    """A /sys/class/block with holders and loop devices, in a temporary folder."""

    def __init__(self, test):
        folder = tempfile.TemporaryDirectory()
        test.addCleanup(folder.cleanup)
        self.root = folder.name

    def write(self, relative, text):
        path = os.path.join(self.root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text + "\n")

    def holder(self, device, name, dm_name=None, dm_uuid=None):
        os.makedirs(os.path.join(self.root, device, "holders", name), exist_ok=True)
        if dm_name:
            self.write(os.path.join(name, "dm", "name"), dm_name)
            self.write(os.path.join(name, "dm", "uuid"), dm_uuid)

    def loop(self, name, backing):
        self.write(os.path.join(name, "loop", "backing_file"), backing)


class BlockDeviceTest(unittest.TestCase):
    def setUp(self):
        self.sysfs = FakeSysfs(self)
        # No loop device of this machine answers for the made-up ones.
        patcher = mock.patch.object(blockdev, "DEV", os.path.join(self.sysfs.root, "no-dev"))
        patcher.start()
        self.addCleanup(patcher.stop)

    def device(self, tree):
        return blockdev.describe_node(tree["path"], tree, self.sysfs.root)

    def test_refusals(self):
        cases = [
            ("floppy", node("sda", FLOPPY, removable=True), False, None),
            ("no disk", node("sda", 0, removable=True), False, "no disk in the drive"),
            ("usb stick", node("sda", 64 << 20, removable=True), False, "not the 1,474,560"),
            ("usb stick, any size", node("sda", 64 << 20, removable=True), True, None),
            ("smaller than the image", node("sda", 1 << 20, removable=True), False, "1,048,576 bytes, less than"),
            ("smaller than the image, any size", node("sda", 1 << 20), True, "1,048,576 bytes, less than"),
            ("write-protected floppy", node("sda", FLOPPY, removable=True, read_only=True), False, "read-only"),
            ("read-only, any size", node("sda", 64 << 20, read_only=True), True, "read-only"),
            ("mounted floppy", node("sda", FLOPPY, mounted="/media/floppy"), False, "mounted at /media/floppy"),
            ("mounted, any size", node("sda", 64 << 20, mounted="/mnt"), True, "mounted at /mnt"),
            ("mounted partition", node("sdb", 64 << 20, children=[node("sdb1", 32 << 20, "part"),
                                                                   node("sdb2", 32 << 20, "part", mounted="/media/s")]),
             True, "sdb2 mounted at /media/s"),
            ("swap", node("sdc", FLOPPY, mounted="[SWAP]"), False, "used as swap"),
            ("swap on an LVM volume on a partition",
             node("sdd", 64 << 20, children=[node("sdd1", 64 << 20, "part",
                                                  children=[node("dm-0", 32 << 20, "lvm", mounted="[SWAP]")])]),
             True, "dm-0 used as swap"),
        ]
        for name, tree, any_size, expected in cases:
            with self.subTest(name):
                why = blockdev.refusal(self.device(tree), any_size)
                if expected is None:
                    self.assertIsNone(why)
                else:
                    self.assertIsNotNone(why, "refused")
                    self.assertIn(expected, why)

    def test_holders_are_named_by_their_kind(self):
        cases = [
            ("LVM", dict(name="dm-0", dm_name="vg-data", dm_uuid="LVM-abc"), "held by an LVM volume (vg-data)"),
            ("dm-crypt", dict(name="dm-1", dm_name="secret", dm_uuid="CRYPT-LUKS2-abc"),
             "held by a device-mapper device (secret)"),
            ("md", dict(name="md0"), "held by an md RAID array (md0)"),
        ]
        for name, holder, expected in cases:
            with self.subTest(name):
                self.sysfs = FakeSysfs(self)
                self.sysfs.holder("sde", **holder)
                device = self.device(node("sde", FLOPPY, removable=True))
                self.assertEqual([expected], device.users)
                self.assertIn("in use (%s)" % expected, blockdev.refusal(device))

    def block_node(self, name, major, minor):
        """A device node of a made-up disk, and its lsblk node."""
        path = os.path.join(self.sysfs.root, "nodes", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        try:
            os.mknod(path, 0o600 | stat.S_IFBLK, os.makedev(major, minor))
        except PermissionError:
            self.skipTest("making device nodes needs root")
        self.sysfs.write(os.path.join(name, "dev"), "%d:%d" % (major, minor))
        return path

    def test_a_loop_device_over_the_device_or_its_partition_holds_it(self):
        sdf = self.block_node("sdf", 8, 80)
        sdg1 = self.block_node("sdg1", 8, 97)
        self.block_node("sdh", 8, 112)
        self.sysfs.loop("loop0", "/tmp/some.img")
        self.sysfs.loop("loop5", sdf)
        self.sysfs.loop("loop6", sdg1)
        self.assertEqual(["under another loop device (loop5)"], self.device(node("sdf", FLOPPY)).users)
        partitioned = node("sdg", 64 << 20, children=[node("sdg1", 64 << 20, "part")])
        self.assertEqual(["under another loop device (loop6)"], self.device(partitioned).users)
        self.assertEqual([], self.device(node("sdh", FLOPPY)).users)

    def test_a_loop_device_over_another_node_of_the_same_device_holds_it(self):
        self.block_node("sdf", 8, 80)
        second = os.path.join(self.sysfs.root, "nodes", "floppy")
        os.mknod(second, 0o600 | stat.S_IFBLK, os.makedev(8, 80))
        self.sysfs.loop("loop5", second)
        self.assertEqual(["under another loop device (loop5)"], self.device(node("sdf", FLOPPY)).users)

    def test_facts_of_a_usb_floppy_drive(self):
        device = self.device(node("sdd", FLOPPY, removable=True, model="USB-FDU  "))
        self.assertEqual((FLOPPY, "USB-FDU", True, False, []),
                         (device.size, device.model, device.removable, device.read_only, device.users))
        self.assertEqual("/dev/sdd: 1,474,560 bytes, model USB-FDU, removable yes", device.describe())

    def test_a_partition_shares_its_disks_model_and_removable_flag(self):
        disk = node("sdb", 64 << 20, removable=True, model="USB DISK")
        partition = node("sdb1", 32 << 20, "part")
        device = blockdev.describe_node("/dev/sdb1", partition, self.sysfs.root, parent=disk)
        self.assertEqual(("USB DISK", True, 32 << 20), (device.model, device.removable, device.size))

    def test_a_loop_device_names_its_backing_file(self):
        self.sysfs.loop("loop0", "/tmp/floppy.img")
        self.assertEqual("loop of /tmp/floppy.img", self.device(node("loop0", FLOPPY, "loop")).model)

    def test_candidates_are_removable_disks_or_exactly_floppy_sized(self):
        tree = [node("vda", 20 << 30, children=[node("vda1", 20 << 30, "part")]),
                node("sde", 64 << 20, removable=True, children=[node("sde1", 64 << 20, "part")]),
                node("loop0", FLOPPY, "loop"),
                node("loop1", 8 << 20, "loop")]
        self.assertEqual(["sde", "loop0"], [device.name for device in blockdev.candidates(tree, self.sysfs.root)])

    def test_users_of_a_plain_file(self):
        image = os.path.join(self.sysfs.root, "floppy.img")
        other = os.path.join(self.sysfs.root, "other.img")
        for path in (image, other):
            open(path, "wb").close()
        mounts = os.path.join(self.sysfs.root, "mounts")
        cases = [
            ("nothing", [], [], []),
            ("under a loop device", [("loop3", image), ("loop4", other)], [],
             ["the backing file of loop device loop3"]),
            ("a loop device over a deleted file of that name", [("loop2", image + " (deleted)")], [], []),
            ("mounted from", [], ["%s /mnt/x vfat rw 0 0" % image.replace(" ", "\\040")],
             ["mounted (%s on /mnt/x)" % image]),
            ("mounted on", [], ["tmpfs %s tmpfs rw 0 0" % image], ["mounted (tmpfs on %s)" % image]),
        ]
        for name, loops, lines, expected in cases:
            with self.subTest(name):
                self.sysfs = FakeSysfs(self)
                for loop, backing in loops:
                    self.sysfs.loop(loop, backing)
                with open(mounts, "w") as f:
                    f.write("".join(line + "\n" for line in lines + ["/dev/vda1 / ext4 rw 0 0"]))
                self.assertEqual(expected, blockdev.file_users(os.stat(image), self.sysfs.root, mounts))

    def test_a_process_that_has_the_file_open_for_writing_uses_it(self):
        path = os.path.join(self.sysfs.root, "floppy.img")
        open(path, "wb").close()
        mounts = os.path.join(self.sysfs.root, "mounts")
        open(mounts, "w").close()
        for mode, expected in [("rb", False), ("ab", True), ("r+b", True)]:
            with self.subTest(mode), open(path, mode) as held:
                reading = mode == "rb"
                holder = subprocess.Popen(["sleep", "30"], stdin=held if reading else None,
                                          stdout=None if reading else held)
                self.addCleanup(holder.wait)
                self.addCleanup(holder.kill)
                found = blockdev.file_users(os.stat(path), self.sysfs.root, mounts)
                phrase = "open for writing by process %d (sleep)" % holder.pid
                self.assertEqual(expected, phrase in found, found)

    def test_a_second_name_of_a_file_in_use_is_in_use(self):
        image = os.path.join(self.sysfs.root, "floppy.img")
        open(image, "wb").close()
        second = os.path.join(self.sysfs.root, "second.img")
        os.link(image, second)
        mounts = os.path.join(self.sysfs.root, "mounts")
        with open(mounts, "w") as f:
            f.write("%s /mnt/x vfat rw 0 0\n" % image)
        self.sysfs.loop("loop3", image)
        self.assertEqual(["the backing file of loop device loop3", "mounted (%s on /mnt/x)" % image],
                         blockdev.file_users(os.stat(second), self.sysfs.root, mounts))

    def test_the_build_folder_around_a_path_however_it_is_reached(self):
        top = os.path.realpath(self.sysfs.root)
        build = os.path.join(top, "checkout", "build")
        os.makedirs(os.path.join(build, "native"))
        open(os.path.join(build, "native", "CMakeCache.txt"), "w").close()
        runs = os.path.join(build, "wine", "runs")
        os.makedirs(runs)
        named = os.path.join(top, "named-build")  # a build folder known by name, with nothing in it yet
        os.makedirs(named)
        os.symlink(runs, os.path.join(top, "runs-link"))
        view = os.path.join(top, "view")  # where the made-up mount table binds build/wine
        os.makedirs(view)
        mountinfo = os.path.join(top, "mountinfo")
        with open(mountinfo, "w") as f:
            f.write("20 1 0:99 / / rw - ext4 /dev/vda1 rw\n")
            f.write("30 20 0:99 %s %s rw - ext4 /dev/vda1 rw\n" % (os.path.join(build, "wine"), view))
        cases = [
            ("a file in it", os.path.join(runs, "x.img"), build),
            ("a file reached through a link", os.path.join(top, "runs-link", "x.img"), build),
            ("a file reached through a bind mount", os.path.join(view, "runs", "x.img"), build),
            ("a file in a build folder known by name", os.path.join(named, "x.img"), named),
            ("a file beside it", os.path.join(top, "checkout", "x.img"), None),
        ]
        for name, path, expected in cases:
            with self.subTest(name):
                self.assertEqual(expected, blockdev.build_folder_around(path, [named], mountinfo))

    def test_a_plain_file_is_not_a_block_device(self):
        path = os.path.join(self.sysfs.root, "floppy.img")
        with open(path, "wb") as f:
            f.write(b"\0" * FLOPPY)
        with self.assertRaises(ValueError):
            blockdev.inspect(path, self.sysfs.root)


if __name__ == "__main__":
    unittest.main()
