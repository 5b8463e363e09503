"""Running the creator under Wine from outside: a private display (display),
the Wine prefix and drive A: (prefix), one user of the prefix at a time
(lock), the driver program that works the program's windows (driver), one
run of the program (run), the FUSE drives, simulated or passing through to a
device (simdrive), and a boot of a floppy image in QEMU (boot). The main job,
the benchmark and the Wine tests build on it."""
