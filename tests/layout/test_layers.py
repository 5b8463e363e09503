"""The program's folders are layers: a file includes only headers of its own
folder or of a layer below it, so that no change reaches back up."""
import glob
import os
import re
import unittest

SRC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src")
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


if __name__ == "__main__":
    unittest.main()
