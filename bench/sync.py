#!/usr/bin/env python3
"""sync.py: what saves cost with each --sync mode, with the real server on a
pseudo-terminal: 1 MiB saved in 254-byte CRC-framed blocks, and a run of 100
files of 1 KiB, each opened, saved in 254-byte blocks and closed. Best of
three rounds, with --sync=close (the default) and --sync=block, beside an
older server binary when one is given (it runs without a --sync option).
The files are written under the temporary directory (--dir DIR for another
file system), which should be on a disk: on tmpfs a sync costs nothing.
Usage: bench/sync.py BUILD_DIR [--before OLD_BUILD/vantord] [--rounds N] [--dir DIR]"""
import argparse, os, random, subprocess, tempfile, time

from files import BLOCK, closech, framed, opench
from spine import crc8, openline, recv

SIZE = 1 << 20
FILES = 100
SMALL = 1024


def save(fd, data):
    """Saves data in 254-byte blocks, each data phase sent with its header:
    the server reads it only after its acknowledge byte, and a client that a
    loaded machine does not run for 10 ms would otherwise miss the time-out
    between two bytes."""
    for off in range(0, len(data), BLOCK):
        block = data[off:off + BLOCK]
        os.write(fd, framed(bytes([0x57, 1, len(block) & 0xFF, len(block) >> 8])) + block + bytes([crc8(block), 0]))
        assert recv(fd, 2) == b"\0\0", "block refused"


def serve(binary, options, work, log):
    master, path = openline()
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    p = subprocess.Popen([binary, "-d", path, "-l", log] + options, cwd=work, env=env,
                         stdout=subprocess.DEVNULL)
    time.sleep(0.3)
    return p, master


def oneround(binary, options, base, data, small, n):
    work = os.path.join(base, f"r{n}")
    os.mkdir(work)
    p, fd = serve(binary, options, work, os.path.join(base, f"r{n}.log"))
    try:
        t0 = time.perf_counter()
        assert opench(fd, 1, b"BIG") == 0x04
        save(fd, data)
        closech(fd, 1)
        t1 = time.perf_counter()
        for i in range(FILES):
            assert opench(fd, 1, b"F%d" % i) == 0x04
            save(fd, small)
            closech(fd, 1)
        t2 = time.perf_counter()
    finally:
        p.terminate()
        p.wait(5)
        os.close(fd)
    with open(os.path.join(work, "big,prg"), "rb") as f:
        assert f.read() == data, "saved data differ"
    return t1 - t0, t2 - t1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--before")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--dir")
    a = ap.parse_args()
    after = os.path.abspath(os.path.join(a.build, "vantord"))
    runs = []
    if a.before:
        runs.append(("before", os.path.abspath(a.before), []))
    runs += [("--sync=close", after, []), ("--sync=block", after, ["--sync=block"])]
    rnd = random.Random(1)
    data, small = rnd.randbytes(SIZE), rnd.randbytes(SMALL)
    best = {}
    with tempfile.TemporaryDirectory(dir=a.dir) as d:
        n = 0
        # The rounds of the servers are interleaved, so that a change in the
        # machine's load falls on all of them alike.
        for _ in range(a.rounds):
            for name, binary, options in runs:
                big, many = oneround(binary, options, d, data, small, n)
                n += 1
                b = best.get(name, (big, many))
                best[name] = (min(b[0], big), min(b[1], many))
    blocks = (SIZE + 253) // 254
    print(f"best of {a.rounds}; 1 MiB = {blocks} blocks of 254 bytes; {FILES} files of {SMALL} bytes")
    print(f"{'server':<14} {'1 MiB save':>11} {'per block':>10} {'100 files':>10} {'per file':>9}")
    for name, _, _ in runs:
        big, many = best[name]
        print(f"{name:<14} {big:>9.3f} s {big / blocks * 1e6:>7.0f} us {many:>8.3f} s {many / FILES * 1e3:>6.2f} ms")
    ref = best["before"] if a.before else best["--sync=close"]
    for name, _, _ in runs:
        big, many = best[name]
        print(f"{name:<14} time / {'before' if a.before else '--sync=close'}: 1 MiB {big / ref[0]:.2f}x, "
              f"100 files {many / ref[1]:.2f}x")


if __name__ == "__main__":
    main()
