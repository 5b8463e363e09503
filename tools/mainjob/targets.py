"""The main job's target, a plain file (--image) or a block device
(--device), known by its identity from the first check to the end: the job
holds it open and holds its machine-wide lock, and checks it again before
START and after the copy. The path must still name what was checked; a
second name of the object counts as the object."""
import os
import stat
import sys

import blockdev
from plainfile import NotPlain, open_plain
from product import FLOPPY_BYTES
from winebench.lock import TargetBusy, hold_target

WHO = "the main job"


def refuse(why):
    sys.exit("refused: " + why)


def size_text(size):
    return "{:,}".format(size)


def size_refusal(path, size, any_size):
    if size < FLOPPY_BYTES:
        return "%s holds %s bytes, less than the 1,474,560 of the image" % (path, size_text(size))
    if size != FLOPPY_BYTES and not any_size:
        return ("%s holds %s bytes, not 1,474,560 (give --any-size to write the image to its first 1,474,560 "
                "bytes)" % (path, size_text(size)))
    return None


class Target:
    """What both kinds share: the descriptor held, the lock, the checks
    again."""

    fd = None
    behind = frozenset()

    def hold(self, fd):
        self.fd = fd
        self.info = os.fstat(fd)
        try:
            hold_target(self.info, self.path, WHO, self.behind)
        except TargetBusy as error:
            refuse(str(error))
        except OSError as error:
            refuse("the lock of %s cannot be taken: %s" % (self.path, error.strerror or error))

    def same_object(self, when):
        """Refuses when the path names another object than the one held."""
        try:
            now = os.stat(self.path)
        except OSError as error:
            refuse("%s %s: %s" % (self.path, when, error.strerror))
        if blockdev.identity(now) != blockdev.identity(self.info):
            refuse("%s names another %s %s than the one the job checked and holds: %s"
                   % (self.path, self.kind, when, self.outcome(when)))

    def check_again(self, when):
        """when: "before START", "after the copy"."""
        self.same_object(when)
        why = self.in_use()
        if why:
            refuse("%s is in use %s (%s): %s" % (self.path, when, why, self.outcome(when)))
        # A disk changed in the drive may be of another size.
        why = size_refusal(self.path, self.size_now(), self.any_size)
        if why:
            refuse("%s, %s: %s" % (why, when, self.outcome(when)))

    def outcome(self, when):
        if when == "after the copy":
            return "the copy went to the one it holds; the job's check is not made"
        return "nothing was written"


class FileTarget(Target):
    kind = "file"

    def __init__(self, path, any_size, build_folders):
        self.path, self.any_size, self.build_folders = path, any_size, build_folders

    def usage(self, message):
        print("bash scripts/run.sh: --image %s: %s" % (self.path, message), file=sys.stderr)
        sys.exit(2)

    def check(self):
        """The first check, before the build. Whether the file exists."""
        folder = os.path.dirname(self.path)
        if not os.path.isdir(folder):
            self.usage("the folder %s does not exist" % folder)
        if os.path.isdir(self.path):
            self.usage("this is a folder; give the path of a file")
        self.refuse_in_build(self.path)
        if not os.path.lexists(self.path):
            # The file is made in the folder checked here, whatever its path
            # names by then.
            self.folder_fd = os.open(folder, os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
            return False
        try:
            fd = open_plain(self.path)
        except NotPlain:
            refuse("%s is not a plain file (for a block device use --device)" % self.path)
        except OSError as error:
            refuse("%s cannot be opened: %s" % (self.path, error.strerror))
        self.hold(fd)
        self.check_held("")
        return True

    def make(self):
        """Makes the missing file, after the build; it is the job's own."""
        name = os.path.basename(self.path)
        try:
            fd = os.open(name, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o666,
                         dir_fd=self.folder_fd)
        except FileExistsError:
            refuse("%s appeared while the job was building: run the job again to check it" % self.path)
        except OSError as error:
            self.usage(error.strerror)
        try:
            os.pwrite(fd, b"\0" * FLOPPY_BYTES, 0)
        except OSError as error:
            os.close(fd)
            os.unlink(name, dir_fd=self.folder_fd)
            self.usage(error.strerror)
        print("made %s (1,474,560 bytes)" % self.path)
        self.hold(fd)
        self.check_held("")

    def refuse_in_build(self, path):
        folder = blockdev.build_folder_around(path, self.build_folders)
        if folder:
            refuse("%s lies in %s, a build folder, which the job builds in and runs Wine in: give a path outside "
                   "it" % (self.path, folder))

    def check_held(self, when):
        self.info = os.fstat(self.fd)
        if self.info.st_nlink > 1:
            refuse("%s has %d names (hard links)%s: the job writes only a file with a single name, as another name "
                   "may lie where nothing is to be written (a build folder); copy it, or remove its other names"
                   % (self.path, self.info.st_nlink, " " + when if when else ""))
        self.refuse_in_build(self.path)
        why = size_refusal(self.path, self.info.st_size, self.any_size)
        if why:
            refuse(why)
        users = blockdev.file_users(self.info)
        if users:
            refuse("%s is in use%s (%s): free it first" % (self.path, " " + when if when else "",
                                                           "; ".join(users)))

    def size_now(self):
        return os.fstat(self.fd).st_size

    def in_use(self):
        self.info = os.fstat(self.fd)
        found = blockdev.file_users(self.info)
        if self.info.st_nlink > 1:
            found.insert(0, "it has %d names (hard links)" % self.info.st_nlink)
        folder = blockdev.build_folder_around(self.path, self.build_folders)
        if folder:
            found.insert(0, "it lies in the build folder %s" % folder)
        return "; ".join(found)


class DeviceTarget(Target):
    kind = "device"

    def __init__(self, path, any_size, build_folders=()):
        self.given, self.path, self.any_size = path, os.path.realpath(path), any_size
        self.build_folders = build_folders

    def check(self, quiet=False):
        """The first check; the device, as blockdev describes it."""
        try:
            device = blockdev.inspect(self.given)
        except FileNotFoundError:
            refuse("%s does not exist" % self.given)
        except ValueError as error:
            hint = " (to write to a plain file, use --image FILE)" if os.path.isfile(self.given) else ""
            refuse("%s%s" % (error, hint))
        if not quiet:
            print(device.describe())
        # A loop device is another name of what it lies over.
        self.behind = frozenset(blockdev.behind(device.name))
        why = blockdev.refusal(device, self.any_size) or self.file_refusal(device.name)
        if why is None:
            try:
                held = blockdev.claimed(self.path)
            except OSError as error:
                refuse("%s cannot be opened: %s" % (self.given, error.strerror))
            held = held or "; ".join(blockdev.writers(os.stat(self.path)) + blockdev.writers_behind(self.behind))
            why = held and "%s is in use (%s): free it first" % (self.given, held)
        if why:
            refuse(why)
        if self.fd is None:
            try:
                fd = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
            except OSError as error:
                refuse("%s cannot be opened: %s" % (self.given, error.strerror))
            if not stat.S_ISBLK(os.fstat(fd).st_mode):
                os.close(fd)
                refuse("%s is not a block device" % self.given)
            self.hold(fd)
        self.same_object("after the first check")
        return device

    def file_refusal(self, name):
        """Why the file a loop device lies over must not be written, by the
        rules of a file target."""
        for path, info in blockdev.files_behind(name):
            folder = blockdev.build_folder_around(path, self.build_folders)
            if folder:
                return ("%s lies over %s, in %s, a build folder, which the job builds in and runs Wine in: give a "
                        "device over a file outside it" % (self.given, path, folder))
            if info.st_nlink > 1:
                return ("%s lies over %s, which has %d names (hard links): the job writes only a file with a "
                        "single name, as another name may lie where nothing is to be written (a build folder)"
                        % (self.given, path, info.st_nlink))
        return None

    def size_now(self):
        return blockdev.inspect(self.path).size

    def in_use(self):
        """What uses the device while the pass-through has it: its users by
        lsblk and sysfs, and writers other than the job's own."""
        device = blockdev.inspect(self.path)
        if device.size == 0:
            return "no disk in the drive"
        found = device.users + blockdev.writers(os.fstat(self.fd)) + blockdev.writers_behind(self.behind)
        return "; ".join(found)

