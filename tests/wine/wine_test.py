"""Base class of the Wine tests."""
import unittest

import bench


class WineTestCase(unittest.TestCase):
    def start_run(self, **options):
        run = bench.Run(bench.shared_bench(), self.id().split(".")[-1], **options)
        self.addCleanup(run.finish)
        return run

    def start_dialog(self, **options):
        run = self.start_run(**options)
        run.launch()
        run.wait_for_dialog()
        return run

    def system_text(self, run, code):
        return run.driver.command("systext %d" % code)["text"]

    def assertErrorBox(self, box, text, buttons):
        self.assertEqual(bench.CAPTION, box["caption"])
        self.assertEqual(text.strip(), box["text"].strip())
        self.assertEqual(buttons, box["buttons"])
        self.assertTrue(box["icon"], "the error icon")
        self.assertFalse(box["owned"], "boxes have no owner window")
