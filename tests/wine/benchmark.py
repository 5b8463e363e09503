#!/usr/bin/env python3
"""Benchmark of the real program under Wine. Every figure is printed beside a
reference measured in the same run, as a ratio, with the median and the
spread (lowest to highest) of N rounds. It asserts nothing.

The reference (qvreference.exe) has the product's manifest, icon, dialog
template and common controls, without the image and without unpacking it;
its START does the writer's visible work only: 45 titles, bar positions and
pauses of 10 ms."""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402
from test_vendor import mixed_image  # noqa: E402

TOOLS = os.path.join(bench.WINDOWS_BUILD, "tests", "wine")
REFERENCE = os.path.join(TOOLS, "qvreference.exe")
UNPACK = os.path.join(TOOLS, "qvunpack.exe")


def peak_memory_kib(program):
    """VmHWM of the Wine process that runs program."""
    name = os.path.basename(program)
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if name.encode() not in f.read():
                    continue
            with open("/proc/%s/status" % pid) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        return int(line.split()[1])
        except OSError:
            continue
    return None


def wait_for_dialog_closely(run, timeout):
    """Polls without pause: the pause between the bench's usual polls is 50 ms,
    and would round the start-up up to its steps."""
    deadline = time.perf_counter() + timeout
    while True:
        state = run.state()
        if state["dialog"] is not None and state["dialog"]["title"] == bench.TITLE:
            return
        if time.perf_counter() > deadline:
            raise AssertionError("timed out waiting for the dialog; last state %r" % state)


def one_round(session, program, name, arguments="", drive="image"):
    """Start-up until the dialog shows, START until the final status, the
    peak memory at the end and START until the first chunk's title, in
    seconds and KiB."""
    run = bench.Run(session, name, program=program, drive=drive)
    try:
        begin = time.perf_counter()
        run.launch(arguments)
        wait_for_dialog_closely(run, 30)
        start_up = time.perf_counter() - begin
        begin = time.perf_counter()
        run.click()
        watched = run.watch(600000)  # polls without pause until the status leaves the in-progress text
        copy = time.perf_counter() - begin
        run.wait_for_status(bench.SUCCESS, timeout=10)
        memory = peak_memory_kib(program)
        run.click()
        run.wait_exit()
        return start_up, copy, memory, watched["first"] / 1000
    finally:
        run.finish()


def spread(values, unit, scale=1.0):
    return "%8.1f %s (%.1f-%.1f)" % (statistics.median(values) * scale, unit, min(values) * scale,
                                     max(values) * scale)


def line(name, product, reference, unit, scale=1.0, note=""):
    ratio = statistics.median(product) / statistics.median(reference)
    print("%-34s %s   reference %s   ratio %.2f%s" % (name, spread(product, unit, scale),
                                                      spread(reference, unit, scale), ratio, note))


def unpack_seconds(session, rounds, folder):
    raw = os.path.join(folder, "unpacked.dim")
    done = subprocess.run(["wine", UNPACK, bench.windows_path(bench.PACKED_IMAGE), bench.windows_path(raw),
                           str(rounds)], env=bench.wine_environment(session.display),
                          capture_output=True, text=True, check=True)
    return [float(value) / 1000 for value in done.stdout.split()]


def timed_drive(session, rounds):
    """The copy on the simulated drive with a real drive's timing."""
    folder = os.path.join(bench.WINE_DIR, "simulated", "benchmark")
    cases = [("product, read-back after each chunk", bench.PROGRAM, ""),
             ("reference, writes only", REFERENCE, "write"),
             ("reference, writes then one read pass", REFERENCE, "write verify-after")]
    results = {name: [] for name, _, _ in cases}
    logs = {}
    for round_ in range(rounds):
        for name, program, arguments in cases:
            print("timed drive, round %d of %d: %s" % (round_ + 1, rounds, name), file=sys.stderr)
            drive = bench.SimulatedDrive(folder, timed=True)
            try:
                _, copy, _, _ = one_round(session, program, "bench-timed", arguments, drive=drive.path)
                results[name].append(copy)
                logs[name] = drive.log()
            finally:
                drive.stop()

    revolution = 0.200
    print()
    print("On the simulated drive: 300 rpm, 18 sectors a track, 2 heads, 80 cylinders; "
          "median (lowest-highest) of %d" % rounds)
    for name, _, _ in cases:
        print("%-40s %s" % (name, spread(results[name], "s")))
    print("%-40s %8.1f s to write, %.1f s to read (160 tracks x 200 ms each)"
          % ("physical floor", 160 * revolution, 160 * revolution))
    product = logs[cases[0][0]]
    print("where the product's time goes (its last round):")
    for op in ("write", "read"):
        entries = [e for e in product if e["op"] == op]
        total = lambda key: sum(e.get(key, 0) for e in entries) / 1000  # noqa: E731
        print("  %-6s %2d requests: transfer %.1f s, rotational wait at the chunk's first sector %.1f s, "
              "after seeks inside it %.1f s, seeks %.1f s, motor %.1f s"
              % (op + "s", len(entries), total("transfer"), total("rotate_start"), total("rotate_inside"),
                 total("seek"), total("motor")))
    costs = ("transfer", "rotate_start", "rotate_inside", "seek", "motor")
    drive_time = sum(e.get(k, 0) for e in product for k in costs) / 1000
    final = [e for e in product if e["op"] == "read"][-1]
    print("  of the reads, the last: chunk %d read once more, so that success means the disk in the drive: %.2f s"
          % (final["offset"] // bench.CHUNK, sum(final.get(k, 0) for k in costs) / 1000))
    whole = statistics.median(results[cases[0][0]])
    print("  pauses %.2f s (45 x 10 ms); the rest (Wine, the program, the dialog) %.1f s of %.1f s"
          % (bench.CHUNKS * 0.010, whole - drive_time - bench.CHUNKS * 0.010, whole))
    after = statistics.median(results[cases[2][0]])
    print("a read pass after the last chunk instead of a read-back after each: %.1f s instead of %.1f s (%+.1f s)"
          % (after, whole, after - whole))


def retry_round(session, change):
    """START to the success text on the timed drive. With a change the disk
    comes out at chunk 20's write and Retry is pressed as soon as the box is
    up: "same" puts the disk back in first, "new" leaves a blank one in."""
    folder = os.path.join(bench.WINE_DIR, "simulated", "benchmark-retry")
    drive = bench.SimulatedDrive(folder, timed=True, disk_change_at=2 * 20 + 1 if change else 0)
    run = bench.Run(session, "bench-retry", drive=drive.path)
    try:
        run.launch()
        run.wait_for_dialog()
        begin = time.perf_counter()
        run.click()
        if change:
            run.wait_for_box(timeout=600)
            if change == "same":
                drive.steer(swap_disks=True)
            run.answer(bench.IDRETRY)
        run.wait_for_status(bench.SUCCESS, timeout=900)
        copy = time.perf_counter() - begin
        run.click()
        run.wait_exit()
        return copy, drive.log()
    finally:
        run.finish()
        drive.stop()


def retry_cost(session, rounds):
    """What one Retry at chunk 20 costs on the timed drive, beside the plain
    verified copy: with the same disk back the chunks before it are read
    again, with a new disk they are written again too."""
    cases = [("plain verified copy", None), ("Retry at chunk 20, same disk back", "same"),
             ("Retry at chunk 20, a blank disk in", "new")]
    results = {name: [] for name, _ in cases}
    logs = {}
    for round_ in range(rounds):
        for name, change in cases:
            print("timed drive, Retry cost, round %d of %d: %s" % (round_ + 1, rounds, name), file=sys.stderr)
            copy, logs[name] = retry_round(session, change)
            results[name].append(copy)
    print()
    print("One Retry at chunk 20 on the timed drive (the box answered at once); median (lowest-highest) of %d"
          % rounds)
    plain = statistics.median(results[cases[0][0]])
    for name, _ in cases:
        log = logs[name]
        writes = sum(1 for e in log if e["op"] == "write")
        reads = sum(1 for e in log if e["op"] == "read")
        print("%-36s %s   %+6.1f s   %2d writes, %2d reads" % (name, spread(results[name], "s"),
                                                             statistics.median(results[name]) - plain,
                                                             writes, reads))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=int(os.environ.get("QUORVEL_BENCH_ROUNDS", "5")),
                        help="rounds of each measurement (default 5)")
    parser.add_argument("--simulated", type=int, default=0, metavar="ROUNDS",
                        help="also time the copy on the simulated drive with a real drive's timing, "
                             "ROUNDS rounds (about 3 minutes each)")
    parser.add_argument("--retry", type=int, default=0, metavar="ROUNDS",
                        help="also time one Retry at chunk 20 on the simulated drive, with the same disk back "
                             "and with a new one, beside the plain copy, ROUNDS rounds (about 6 minutes each)")
    args = parser.parse_args()
    if (args.simulated or args.retry) and bench.simulator_missing():
        parser.error("the simulated drive cannot run here: " + bench.simulator_missing())

    session = bench.Bench()
    session.start(who="the benchmark")
    try:
        product, reference = [], []
        for round_ in range(args.rounds):
            print("round %d of %d" % (round_ + 1, args.rounds), file=sys.stderr)
            product.append(one_round(session, bench.PROGRAM, "bench-product"))
            reference.append(one_round(session, REFERENCE, "bench-reference"))
        unpack = unpack_seconds(session, args.rounds, os.path.join(bench.WINE_DIR, "runs", "bench-reference"))
        report(args, product, reference, unpack)
        if args.simulated:
            timed_drive(session, args.simulated)
        if args.retry:
            retry_cost(session, args.retry)
    finally:
        session.stop()


def report(args, product, reference, unpack):
    column = lambda rows, i: [row[i] for row in rows]  # noqa: E731
    print("Quorvel Bootable Floppy Creator under Wine: %d rounds, %d cores; median (lowest-highest)"
          % (args.rounds, os.cpu_count()))
    start_goal = statistics.median(column(reference, 0)) + 1.5 * statistics.median(unpack)
    line("start-up until the dialog shows", column(product, 0), column(reference, 0), "ms", 1000,
         "   goal <= reference + 1.5 x unpacking = %.1f ms" % (start_goal * 1000))
    print("%-34s %s" % ("unpacking the member (in process)", spread(unpack, "ms", 1000)))
    line("copy, START to the final status", column(product, 1), column(reference, 1), "ms", 1000)
    chunk_zero_goal = statistics.median(column(reference, 3)) + 0.012
    line("START to chunk 0's title", column(product, 3), column(reference, 3), "ms", 1000,
         "   goal <= reference + 12 ms = %.1f ms (the image's check, the drive's open and the disk check, chunk 0"
         " checked, written and read back)" % (chunk_zero_goal * 1000))
    own = [(p - r) / bench.CHUNKS for p, r in zip(column(product, 1), column(reference, 1))]
    print("%-34s %s   (the product's own work per chunk: image read, write, read-back, compare;"
          " goal <= 1 ms)" % ("copy beyond the reference, per chunk", spread(own, "ms", 1000)))
    line("peak memory (VmHWM)", column(product, 2), column(reference, 2), "KiB", 1.0,
         "   goal ratio <= 1.10")
    print("%-34s %8d bytes (packed image inside: %d bytes)   goal <= %d bytes"
          % ("size of the .exe", os.path.getsize(bench.PROGRAM), os.path.getsize(bench.PACKED_IMAGE),
             bench.SIZE_GOAL))
    packed, gzipped = packed_beside_gzip(mixed_image())
    print("%-34s %8d bytes   gzip -9 %d bytes   ratio %.3f   goal ratio <= 1.01"
          % ("packing a mixed image", packed, gzipped, packed / gzipped))
    checks = boot_check_seconds(args.rounds)
    print("%-34s %s   goal < 10 s (its boot watched for 8 s)" % ("image check of the stock image",
                                                                  spread(checks, "s")))


def packed_beside_gzip(data):
    """The sizes of data packed by our packer and by gzip -9."""
    with tempfile.TemporaryDirectory(prefix="quorvel-bench-pack-") as folder:
        raw, packed = os.path.join(folder, "mixed.img"), os.path.join(folder, "mixed.gz")
        with open(raw, "wb") as f:
            f.write(data)
        subprocess.run([os.path.join(bench.BUILD, "native", "image", "pack-image"), raw, packed], check=True)
        gzipped = subprocess.run(["gzip", "-9", "-n", "-c", raw], capture_output=True, check=True).stdout
        return os.path.getsize(packed), len(gzipped)


def boot_check_seconds(rounds):
    """tools/vendor/check-image.py on the stock image, boot and screen watch included."""
    times = []
    for _ in range(rounds):
        begin = time.perf_counter()
        subprocess.run(["python3", os.path.join(bench.TOP, "tools", "vendor", "check-image.py"), bench.RAW_IMAGE],
                       check=True, stdout=subprocess.DEVNULL)
        times.append(time.perf_counter() - begin)
    return times


if __name__ == "__main__":
    main()
