"""The simulated drive's clock: a time scale makes every wait of the drive
shorter by the same factor and leaves the drive's own times, the ones its
log gives, as they are."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "bench"))
try:
    import floppysim
except ImportError as missing:  # Debian's python3-fusepy is for /usr/bin/python3
    raise unittest.SkipTest("no fusepy: %s" % missing)

KEYS = ("motor", "seek", "rotate_start", "rotate_inside", "transfer")
CHUNK_SECTORS = 64

# Requests as (first sector, sectors, seconds of the real drive's idle time
# before it): a copy's chunks written and read back, a seek back to the
# start, a long idle that stops the motor, a request across a cylinder.
REQUESTS = [(0, CHUNK_SECTORS, 0.0), (0, CHUNK_SECTORS, 0.01), (64, CHUNK_SECTORS, 0.03),
            (64, CHUNK_SECTORS, 0.0), (78 * 36, 36, 0.0), (0, CHUNK_SECTORS, 0.5),
            (100, 1, 2.5), (30, 20, 0.0), (2879, 1, 0.2)]


def replay(scale, start=1000.0):
    """Each request's costs and the time the drive takes for it on the
    caller's clock, with the idle times scaled as the scale's caller sees
    them."""
    drive = floppysim.Drive()
    drive.spin_start = start
    now = start
    seen = []
    for first, count, idle in REQUESTS:
        now += idle * scale
        cost = drive.cost(first, count, now, scale)
        seen.append(({key: cost[key] for key in KEYS}, cost["end"] - now))
        now = cost["end"]
    return seen


class TimeScaleTest(unittest.TestCase):
    def test_a_scaled_drive_waits_the_scaled_time_and_logs_a_real_drives_times(self):
        real = replay(1.0)
        for scale in (0.1, 0.25):
            for i, ((costs, busy), (real_costs, real_busy)) in enumerate(zip(replay(scale), real)):
                with self.subTest(scale=scale, request=REQUESTS[i]):
                    for key in KEYS:
                        self.assertAlmostEqual(real_costs[key], costs[key], places=6,
                                               msg="%s as a real drive's" % key)
                    self.assertAlmostEqual(real_busy * scale, busy, places=6, msg="the wait, scaled")

    def test_the_real_drives_times_are_those_of_its_parts(self):
        (first, _), (again, _), _, _, (far, _), _, (idle, _), _, _ = replay(1.0)
        self.assertEqual(floppysim.MOTOR_START, first["motor"], "the motor starts at the first access")
        self.assertEqual(0.0, again["motor"], "a running motor does not start again")
        self.assertEqual(floppysim.MOTOR_START, idle["motor"], "after 2 s idle the motor starts again")
        self.assertAlmostEqual(CHUNK_SECTORS * floppysim.SECTOR_TIME, first["transfer"])
        self.assertAlmostEqual(floppysim.SEEK_PER_CYLINDER * (78 - 3) + floppysim.SETTLE, far["seek"],
                               msg="from cylinder 3, where chunk 1 ends, to 78")


if __name__ == "__main__":
    unittest.main()
