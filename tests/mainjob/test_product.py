"""The creator's words as tools/product.py types them for the tools and the
Wine tests, against the program's own sources: a text changed on one side
only would make the Wine tests expect the wrong thing."""
import glob
import os
import re
import sys
import unittest

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(TOP, "tools"))
import product  # noqa: E402

LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
ESCAPES = {"r": "\r", "n": "\n", "t": "\t", "\\": "\\", '"': '"', "'": "'"}


def unescape(text):
    return re.sub(r"\\(.)", lambda m: ESCAPES.get(m.group(1), m.group(0)), text)


def literals(source):
    """The string literals of a C or resource source, adjacent ones joined
    (also across a macro's line continuations)."""
    found, pending, end = [], None, 0
    for match in LITERAL.finditer(source):
        between = source[end:match.start()]
        if pending is not None and re.fullmatch(r"[\s\\]*", between):
            pending += unescape(match.group(1))
        else:
            if pending is not None:
                found.append(pending)
            pending = unescape(match.group(1))
        end = match.end()
    if pending is not None:
        found.append(pending)
    return found


def product_sources():
    patterns = ["src/*/*.cpp", "src/*/*.h", "res/*.rc", "res/*.h"]
    return sorted(path for pattern in patterns for path in glob.glob(os.path.join(TOP, pattern)))


class ProductWordsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.texts = set()
        for path in product_sources():
            with open(path, encoding="latin-1") as f:
                cls.texts.update(literals(f.read()))

    def test_every_text_is_spelled_as_in_the_program(self):
        names = [name for name in dir(product) if name.isupper() and isinstance(getattr(product, name), str)]
        self.assertIn("MISMATCH", names)
        for name in names:
            with self.subTest(name=name):
                self.assertIn(getattr(product, name), self.texts, "%s is not a text of the program" % name)

    def test_identifiers_are_those_of_the_resource_header(self):
        with open(os.path.join(TOP, "res", "resource.h")) as f:
            defined = dict(re.findall(r"^#define\s+(IDC_\w+|IDR_FLOPPY_IMAGE)\s+(\d+)", f.read(), re.M))
        self.assertEqual(sorted(defined), sorted(name for name in dir(product)
                                                 if name.startswith("IDC_") or name == "IDR_FLOPPY_IMAGE"))
        for name, value in defined.items():
            with self.subTest(name=name):
                self.assertEqual(int(value), getattr(product, name))


if __name__ == "__main__":
    unittest.main()
