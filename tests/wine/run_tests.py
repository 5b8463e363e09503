#!/usr/bin/env python3
"""Runs Wine test modules and ends with the line 'N passed, N failed'."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


def main(names):
    # The modules named get a Wine folder and a copy of the prefix of their
    # own, so that other modules can run beside them.
    os.environ.setdefault("QUORVEL_WINE_MODULE", "+".join(sorted({name.split(".")[0] for name in names})))
    import bench
    bench.fresh_module_prefix()
    loader = unittest.TestLoader()
    suite = unittest.TestSuite()
    for name in names:
        suite.addTests(loader.loadTestsFromName(name))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    failed = len(result.failures) + len(result.errors)
    print("%d passed, %d failed" % (result.testsRun - failed - len(result.skipped), failed))
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:] or ["test_startup"]))
