#!/usr/bin/env python3
"""files.py: saving and loading 1 MiB in 254-byte CRC-framed blocks, and
listing a directory of 2,000 entries, with the real server on a
pseudo-terminal; the listing is set beside `ls -l` of the same directory.
Usage: bench/files.py BUILD_DIR [SERVER_OPTION...], e.g. --root . to measure
the server confined to the directory it serves."""
import os, random, resource, statistics, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from spine import crc8, openline, recv, ticks  # noqa: E402

BLOCK = 254
SIZE = 1 << 20
ENTRIES = 2000
ROUNDS = 50


def framed(req):
    """Sets the CRC bit and adds the CRC byte and a trailer byte."""
    req = bytes([req[0] | 0x80]) + req[1:]
    return req + bytes([crc8(req), 0])


def cputime(pid):
    return ticks(pid) / os.sysconf("SC_CLK_TCK")


def opench(fd, ch, name):
    os.write(fd, framed(bytes([0x4F, ch]) + name + b"\0"))
    return recv(fd, 1)[0]


def closech(fd, ch):
    os.write(fd, framed(bytes([0x43, ch])))
    recv(fd, 1)


def save(fd, data):
    for off in range(0, len(data), BLOCK):
        block = data[off:off + BLOCK]
        os.write(fd, framed(bytes([0x57, 1, len(block) & 0xFF, len(block) >> 8])))
        assert recv(fd, 1) == b"\0"
        os.write(fd, block + bytes([crc8(block), 0]))
        assert recv(fd, 1) == b"\0", "block refused"


def load(fd, ch, count):
    out = bytearray()
    while True:
        os.write(fd, framed(bytes([0x52, ch, count & 0xFF, count >> 8])))
        head = recv(fd, 3)
        n = 0xFFFF - (head[1] | head[2] << 8)
        body = recv(fd, (n or 65536) + 2)
        out += body[:-2]
        if body[-1] != 0:
            return bytes(out)


def timed(fn, rounds=ROUNDS):
    times = []
    for _ in range(rounds):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    binary = os.path.abspath(os.path.join(build, "vantord"))
    master, path = openline()
    with tempfile.TemporaryDirectory() as d:
        work = os.path.join(d, "work")
        os.mkdir(work)
        for i in range(ENTRIES):
            with open(os.path.join(work, f"file{i:04d},prg"), "wb") as f:
                f.write(b"x" * (i % 700))
        env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        p = subprocess.Popen([binary, "-d", path, "-l", d + "/bench.log"] + sys.argv[2:], cwd=work, env=env)
        time.sleep(0.5)

        # Listing: the open builds the whole listing before it replies.
        c0 = cputime(p.pid)
        program = timed(lambda: opench(master, 0, b"$"))
        raw = timed(lambda: opench(master, 2, b"$"))
        listcpu = (cputime(p.pid) - c0) / (2 * ROUNDS)
        r0 = resource.getrusage(resource.RUSAGE_CHILDREN)
        ls = timed(lambda: subprocess.run(["ls", "-l", work], stdout=subprocess.DEVNULL, check=True))
        r1 = resource.getrusage(resource.RUSAGE_CHILDREN)
        lscpu = (r1.ru_utime + r1.ru_stime - r0.ru_utime - r0.ru_stime) / ROUNDS
        assert len(load(master, 0, 65535)) == 32 * (ENTRIES + 3)  # '..' is listed too

        # 1 MiB saved and loaded back in 254-byte CRC-framed blocks.
        data = random.Random(1).randbytes(SIZE)
        c0, t0 = cputime(p.pid), time.perf_counter()
        assert opench(master, 1, b"BIG") == 0x04
        save(master, data)
        closech(master, 1)
        t1, c1 = time.perf_counter(), cputime(p.pid)
        assert opench(master, 0, b"BIG") == 0x00
        back = load(master, 0, BLOCK)
        closech(master, 0)
        t2, c2 = time.perf_counter(), cputime(p.pid)
        assert back == data, "loaded data differ"
        p.terminate()
        p.wait(5)

    print(f"save 1 MiB in {BLOCK}-byte CRC blocks: {t1 - t0:.2f} s wall "
          f"({SIZE / (t1 - t0) / 1024:.0f} KiB/s), server CPU {c1 - c0:.2f} s")
    print(f"load 1 MiB in {BLOCK}-byte CRC blocks: {t2 - t1:.2f} s wall "
          f"({SIZE / (t2 - t1) / 1024:.0f} KiB/s), server CPU {c2 - c1:.2f} s")
    print(f"listing of {ENTRIES} entries, open to reply (median of {ROUNDS}): "
          f"program-style {program * 1e3:.2f} ms, raw {raw * 1e3:.2f} ms, "
          f"server CPU {listcpu * 1e3:.2f} ms per listing")
    print(f"ls -l of the same directory (median of {ROUNDS}): {ls * 1e3:.2f} ms wall, "
          f"{lscpu * 1e3:.2f} ms CPU; program-style listing / ls -l = {program / ls:.2f} (wall), "
          f"{listcpu / lscpu:.2f} (CPU)")


if __name__ == "__main__":
    main()
