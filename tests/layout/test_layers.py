"""The program's folders are layers: a file includes only headers of its own
folder or of a layer below it, so that no change reaches back up. The tools'
rooms likewise: the main job and the vendor route may use the bench and the
shared words, the bench uses neither of them."""
import glob
import os
import re
import unittest

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SRC = os.path.join(TOP, "src")
TOOLS = os.path.join(TOP, "tools")
# The rooms of tools/ and the rooms each may reach; the shared words sit in tools/ itself.
ROOMS = {"bench": {"bench"}, "build-helpers": {"build-helpers"}, "mainjob": {"mainjob", "bench"},
         "vendor": {"vendor", "bench"}}
# From the top down; folders on one line are side by side and do not use each other.
LAYERS = [["app"], ["dialog"], ["copy"], ["drive", "image"], ["base"]]
RANK = {folder: rank for rank, folders in enumerate(LAYERS) for folder in folders}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def project_includes():
    """(including folder, included folder, line) for every quoted include
    that names a header of src/."""
    found = []
    for path in sorted(glob.glob(os.path.join(SRC, "*", "*.*"))):
        folder = os.path.basename(os.path.dirname(path))
        with open(path, encoding="latin-1") as f:
            text = f.read()
        for name in INCLUDE.findall(text):
            target = os.path.normpath(os.path.join(os.path.dirname(path), name))
            if os.path.exists(target) and os.path.dirname(os.path.dirname(target)) == os.path.normpath(SRC):
                found.append((folder, os.path.basename(os.path.dirname(target)),
                              "%s: #include \"%s\"" % (os.path.relpath(path, SRC), name)))
    return found


class LayersTest(unittest.TestCase):
    def test_every_folder_is_a_layer(self):
        folders = sorted(os.path.basename(p) for p in glob.glob(os.path.join(SRC, "*")) if os.path.isdir(p))
        self.assertEqual(sorted(RANK), folders, "each folder of src/ has its place among the layers")

    def test_includes_point_only_down(self):
        includes = project_includes()
        self.assertTrue(includes, "the sources include their own headers")
        for folder, target, line in includes:
            with self.subTest(line=line):
                self.assertTrue(target == folder or RANK[target] > RANK[folder],
                                "%s: %s may use only its own folder or a layer below it" % (line, folder))


def modules_of(room):
    """The names of the Python modules, packages and scripts in room."""
    names = set()
    for path in glob.glob(os.path.join(TOOLS, room, "**", "*.py"), recursive=True):
        names.add(os.path.splitext(os.path.basename(path))[0])
    names.update(os.path.basename(p) for p in glob.glob(os.path.join(TOOLS, room, "*"))
                 if os.path.isdir(p) and not p.endswith("__pycache__"))
    return names


IMPORT = re.compile(r"^\s*(?:from\s+([\w.]+)\s+import|import\s+([\w.]+))", re.M)
ROOM_PATH = re.compile(r"[\"'/]((?:%s))[\"'/]" % "|".join(re.escape(room) for room in ROOMS))


class ToolRoomsTest(unittest.TestCase):
    def test_every_folder_is_a_room(self):
        folders = sorted(os.path.basename(p) for p in glob.glob(os.path.join(TOOLS, "*"))
                         if os.path.isdir(p) and not p.endswith("__pycache__"))
        self.assertEqual(sorted(ROOMS), folders, "each folder of tools/ is a room with its reach set out here")

    def test_imports_and_paths_point_only_into_reachable_rooms(self):
        owners = {}
        for room in ROOMS:
            for name in modules_of(room):
                owners.setdefault(name, set()).add(room)
        checked = 0
        for room, reach in sorted(ROOMS.items()):
            for path in sorted(glob.glob(os.path.join(TOOLS, room, "**", "*.py"), recursive=True)):
                with open(path, encoding="utf-8") as f:
                    text = f.read()
                checked += 1
                where = os.path.relpath(path, TOOLS)
                for found in IMPORT.finditer(text):
                    name = (found.group(1) or found.group(2)).split(".")[0]
                    for owner in owners.get(name, set()) - reach - {room}:
                        with self.subTest(file=where, module=name):
                            self.fail("%s imports %s of tools/%s/, which %s may not use" % (where, name, owner, room))
                for found in ROOM_PATH.finditer(text):
                    with self.subTest(file=where, room=found.group(1)):
                        self.assertIn(found.group(1), reach | {room},
                                      "%s names a path into tools/%s/, which %s may not use" % (where, found.group(1), room))
        self.assertGreater(checked, 0, "the rooms hold Python files")


if __name__ == "__main__":
    unittest.main()
