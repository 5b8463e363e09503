"""The pass-through to a block device (passthrough.py) as the main job runs
it: a FUSE drive of the bench's kind."""
import os

from winebench.simdrive import FuseDrive

PASSTHROUGH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "passthrough.py")


class PassThrough(FuseDrive):
    """The FUSE drive in folder passing every request through to a block
    device; stop() unmounts it and closes the device."""

    def __init__(self, folder, device):
        self.start(folder, PASSTHROUGH, [device], [])
