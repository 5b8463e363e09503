#!/usr/bin/env python3
"""Benchmark of the real program under Wine. Prints figures, each beside a
reference measured in the same run; it asserts nothing."""
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402

ROUNDS = int(os.environ.get("QUORVEL_BENCH_ROUNDS", "5"))
MINIMAL = os.path.join(bench.WINDOWS_BUILD, "tests", "wine", "qvminimal.exe")
UNPACK = os.path.join(bench.WINDOWS_BUILD, "tests", "wine", "qvunpack.exe")


def peak_memory_kib(program):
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


def start_up(session, program, name):
    """Seconds from the launch to the dialog on screen, and the peak memory."""
    run = bench.Run(session, name, program=program)
    try:
        begin = time.perf_counter()
        run.launch()
        run.wait_for(lambda s: s["dialog"] is not None, 30, "a dialog")
        seconds = time.perf_counter() - begin
        return run, seconds
    except Exception:
        run.finish()
        raise


def median(values):
    return statistics.median(values)


def main():
    session = bench.Bench()
    session.start()
    try:
        product_start, minimal_start, copies, product_memory, minimal_memory = [], [], [], [], []
        for round_ in range(ROUNDS):
            run, seconds = start_up(session, bench.PROGRAM, "bench-product")
            product_start.append(seconds)
            begin = time.perf_counter()
            run.click()
            run.watch(120000)  # polls without pause until the status leaves the in-progress text
            copies.append(time.perf_counter() - begin)
            run.wait_for_status(bench.SUCCESS)
            product_memory.append(peak_memory_kib(bench.PROGRAM))
            run.click()
            run.wait_exit()
            run.finish()

            run, seconds = start_up(session, MINIMAL, "bench-minimal")
            minimal_start.append(seconds)
            minimal_memory.append(peak_memory_kib(MINIMAL))
            run.click()
            run.wait_exit()
            run.finish()

        with tempfile.TemporaryDirectory() as folder:
            target = os.path.join(folder, "floppy.img")
            with open(target, "wb") as out:
                out.write(b"\xF6" * bench.FLOPPY_BYTES)
            dd = []
            for _ in range(ROUNDS):
                begin = time.perf_counter()
                subprocess.run(["dd", "if=" + bench.RAW_IMAGE, "of=" + target, "bs=32k", "conv=notrunc"],
                               check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                dd.append(time.perf_counter() - begin)
            gzip = []
            for _ in range(ROUNDS):
                begin = time.perf_counter()
                with open(target, "wb") as out:
                    subprocess.run(["gzip", "-dc", bench.PACKED_IMAGE], check=True, stdout=out)
                gzip.append(time.perf_counter() - begin)
            raw = os.path.join(folder, "unpacked.dim")
            done = subprocess.run(["wine", UNPACK, bench.windows_path(bench.PACKED_IMAGE), bench.windows_path(raw),
                                   str(ROUNDS)], env=bench.wine_environment(session.display),
                                  capture_output=True, text=True, check=True)
            unpack = [float(line) / 1000 for line in done.stdout.split()]

        ms = lambda seconds: "%.1f ms" % (seconds * 1000)  # noqa: E731
        print("Quorvel Bootable Floppy Creator under Wine, median of %d rounds" % ROUNDS)
        print("start-up until the dialog shows: %s   (minimal dialog program: %s)"
              % (ms(median(product_start)), ms(median(minimal_start))))
        print("copy, START to the success text: %s   (floor of 45 pauses of 10 ms: 450.0 ms; dd of the image: %s)"
              % (ms(median(copies)), ms(median(dd))))
        print("unpacking the embedded member:   %s   (gzip -d of the same member: %s)"
              % (ms(median(unpack)), ms(median(gzip))))
        print("peak memory (VmHWM):             %s KiB   (minimal dialog program: %s KiB)"
              % (max(m for m in product_memory if m), max(m for m in minimal_memory if m)))
        print("size of the .exe:                %d bytes (packed image inside: %d bytes)"
              % (os.path.getsize(bench.PROGRAM), os.path.getsize(bench.PACKED_IMAGE)))
    finally:
        session.stop()


if __name__ == "__main__":
    main()
