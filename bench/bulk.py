#!/usr/bin/env python3
"""bulk.py: one large file moved with vantor's default options beside a bare
copy of the same bytes over the same kind of line, best of several rounds
taken in turns:

- through a pty: `vantor get` and `vantor put` of M MiB (64 by default)
  against `vantord -d pty:LINK`, beside `dd bs=384` writing the file into a
  pty's slave while a reader takes it from the master (the goal: at least
  0.9 of the bare copy's speed both ways);
- over TCP loopback: the same against `vantord -d tcp:127.0.0.1:0`, beside
  a bare copy of the file through a loopback TCP connection (at least 0.8).

Each figure is the bare copy's time over vantor's, with the load average,
and beside it what the local disk alone allows: the bare copy's time over
the time to write the file (a get) or to write it and sync it (a put), when
that is longer than the bare copy.

Usage: bench/bulk.py BUILD_DIR [--mib M] [--rounds R] [--only pty|tcp]
"""
import argparse, os, random, re, socket, statistics, subprocess, sys, tempfile, threading, time, tty

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vantor import load, timed  # noqa: E402

MIB = 1 << 20


def drain(fd, size):
    """Reads size bytes from fd (a pty master or a socket's descriptor)."""
    got = 0
    while got < size:
        b = os.read(fd, 1 << 20)
        if not b:
            break
        got += len(b)
    return got


def barepty(src, size):
    """dd of src in 384-byte writes into a raw pty's slave, read from its master."""
    master, slave = os.openpty()
    tty.setraw(slave)
    os.set_inheritable(master, False)
    name = os.ttyname(slave)
    t = time.perf_counter()
    dd = subprocess.Popen(["dd", "if=" + src, "of=" + name, "bs=384", "status=none"])
    got = drain(master, size)
    took = time.perf_counter() - t
    dd.wait()
    os.close(master)
    os.close(slave)
    if got != size:
        raise RuntimeError("the bare pty copy fell short")
    return took


def baretcp(src, size):
    """src through a loopback TCP connection, sent in 64 KiB writes."""
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(1)

    def send():
        c = socket.create_connection(ls.getsockname())
        with open(src, "rb") as f:
            while True:
                b = f.read(65536)
                if not b:
                    break
                c.sendall(b)
        c.close()

    t = time.perf_counter()
    th = threading.Thread(target=send)
    th.start()
    s, _ = ls.accept()
    got = drain(s.fileno(), size)
    took = time.perf_counter() - t
    th.join()
    s.close()
    ls.close()
    if got != size:
        raise RuntimeError("the bare TCP copy fell short")
    return took


def barefile(d, data, sync):
    """The file written in 64 KiB writes into a new file of d, and with sync
    its data and name made durable, as a put's close has them."""
    path = os.path.join(d, "floor.bin")
    t = time.perf_counter()
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    view = memoryview(data)
    for at in range(0, len(data), 65536):
        os.write(fd, view[at:at + 65536])
    if sync:
        os.fsync(fd)
        dfd = os.open(d, os.O_RDONLY)
        os.fsync(dfd)
        os.close(dfd)
    os.close(fd)
    took = time.perf_counter() - t
    os.unlink(path)
    return took


class Served:
    """The server on a line of the kind asked, in a directory of its own."""

    def __init__(self, build, kind, d):
        self.work = tempfile.mkdtemp(dir=d)
        log = os.path.join(d, kind + ".log")
        dev = "pty:" + os.path.join(d, kind + "line") if kind == "pty" else "tcp:127.0.0.1:0"
        env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        self.p = subprocess.Popen([os.path.join(build, "vantord"), "-d", dev, "-l", log], cwd=self.work, env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        for line in self.p.stdout:
            m = re.match(r"Serving on (\S+)", line)
            if m:
                break
        else:
            raise RuntimeError("the server did not start")
        threading.Thread(target=self.p.stdout.read, daemon=True).start()
        self.dev = os.path.join(d, kind + "line") if kind == "pty" else "tcp:127.0.0.1:" + m.group(1).rsplit(":", 1)[1]

    def stop(self):
        self.p.terminate()
        self.p.wait(10)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--mib", type=int, default=64)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--only", choices=["pty", "tcp"])
    o = ap.parse_args()
    build = os.path.abspath(o.build)
    client = os.path.join(build, "vantor")
    size = o.mib * MIB
    data = random.Random(1).randbytes(size)
    kinds = [o.only] if o.only else ["pty", "tcp"]
    goal = {"pty": 0.9, "tcp": 0.8}
    loadstart = load()
    best = {}

    rounds = {}

    def note(k, v):
        best[k] = min(best.get(k, v), v)
        rounds.setdefault(k, []).append(v)

    with tempfile.TemporaryDirectory() as d:
        src = os.path.join(d, "big.bin")
        with open(src, "wb") as f:
            f.write(data)
        servers = {k: Served(build, k, d) for k in kinds}
        try:
            for _ in range(o.rounds):
                for k in kinds:
                    note(k + " bare", barepty(src, size) if k == "pty" else baretcp(src, size))
                    note("write", barefile(d, data, False))
                    note("write+sync", barefile(d, data, True))
                    s = servers[k]
                    note(k + " put", timed([client, "-d", s.dev, "put", src, "BIG"], d)[0])
                    note(k + " get", timed([client, "-d", s.dev, "get", "BIG", "back.bin"], d)[0])
                    with open(os.path.join(d, "back.bin"), "rb") as f:
                        if f.read() != data:
                            raise RuntimeError(k + ": the file loaded differs from the one saved")
                    os.unlink(os.path.join(d, "back.bin"))
                    os.unlink(os.path.join(s.work, "BIG,prg"))
        finally:
            for s in servers.values():
                s.stop()
    print(f"best of {o.rounds}; {o.mib} MiB; load average {loadstart} at the start, {load()} at the end")
    # What the disk alone takes: a get writes the file, a put writes it and
    # has it on stable storage before its close is answered.
    print(f"local: the file written {best['write']:.4f} s, written and synced {best['write+sync']:.4f} s")
    for k in kinds:
        bare = best[k + " bare"]
        what = "dd bs=384 through a pty" if k == "pty" else "a bare loopback TCP copy"
        print(f"{k}: {what}: {bare:.4f} s ({size / bare / 1e6:.1f} MB/s)")
        for op in ("get", "put"):
            t = best[k + " " + op]
            floor = best["write" if op == "get" else "write+sync"]
            print(f"  vantor {op}: {t:.4f} s ({size / t / 1e6:.1f} MB/s), bare time / this time {bare / t:.2f} "
                  f"(>= {goal[k]}; the disk alone allows {bare / max(floor, bare) if floor > bare else 1:.2f}"
                  f" at most)")
            # The bare copy's own time swings from one round to the next far
            # more than vantor's: each round's ratio, taken side by side.
            each = sorted(b / v for b, v in zip(rounds[k + " bare"], rounds[k + " " + op]))
            print(f"    each round's own ratio: median {statistics.median(each):.2f}, "
                  f"from {each[0]:.2f} to {each[-1]:.2f}")


if __name__ == "__main__":
    main()
