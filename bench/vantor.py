#!/usr/bin/env python3
"""vantor.py: vantor as a user runs it, beside ZMODEM, best of several rounds,
side by side with an older build when one is given:

- a 4 MiB `vantor put` and `vantor get` through the server's own pty
  (`vantord -d pty:LINK`, vantor on LINK), with vantor's default options,
  each timed as a command from its start to its exit;
- `sz` to `rz` (Debian's lrzsz) moving the same file over a pty pair, timed
  from the start of both until `sz` has exited and `rz`'s copy is whole
  (`rz` then waits up to 30 s for the sender's closing "OO", which is no part
  of the transfer; it is ended there);
- vantor's own CPU time per MiB (its rusage) and the server's;
- the same put and get with `--block 65534`, which shows the server's sends
  alone where the older build's vantor has a smaller default block.

The rounds take turns (ZMODEM, then each build's put and get), so that a
machine whose load changes weighs on all of them alike.

Usage: bench/vantor.py BUILD_DIR [--before OLD_BUILD_DIR] [--rounds N] [--mib M]
"""
import argparse, os, random, shutil, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from transport import Server  # noqa: E402

MIB = 1 << 20


def timed(argv, cwd):
    """Runs argv in cwd: wall seconds and the child's own CPU seconds."""
    t = time.perf_counter()
    p = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE)
    _, status, ru = os.wait4(p.pid, 0)
    took = time.perf_counter() - t
    p.returncode = os.waitstatus_to_exitcode(status)
    err = p.stderr.read().decode(errors="replace")
    p.stderr.close()
    if p.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)}: {err.strip()}")
    return took, ru.ru_utime + ru.ru_stime


def zmodem(d, path, size):
    """One sz to rz over a pty pair; the wall seconds to a whole copy. path
    may be a list of files of size bytes each, sent as one batch."""
    paths = path if isinstance(path, list) else [path]
    rzdir = tempfile.mkdtemp(dir=d)
    got = os.path.join(rzdir, os.path.basename(paths[-1]))
    master, slave = os.openpty()
    os.set_inheritable(master, False)
    os.set_inheritable(slave, False)
    t = time.perf_counter()
    rz = subprocess.Popen(["rz", "-q", "-y", "-b"], stdin=slave, stdout=slave, stderr=subprocess.DEVNULL,
                          cwd=rzdir)
    sz = subprocess.Popen(["sz", "-q", "-b"] + paths, stdin=master, stdout=master, stderr=subprocess.DEVNULL)
    # A wait with a time-out polls with naps of up to 50 ms; this one blocks
    # in waitpid and returns the moment sz has gone.
    sz.wait()
    end = time.monotonic() + 60
    while not (os.path.exists(got) and os.path.getsize(got) >= size) and rz.poll() is None:
        if time.monotonic() > end:
            break
        time.sleep(0.0002)
    took = time.perf_counter() - t
    if rz.poll() is None:
        rz.terminate()
    rz.wait(10)
    os.close(master)
    os.close(slave)
    for p in paths:
        with open(os.path.join(rzdir, os.path.basename(p)), "rb") as a, open(p, "rb") as b:
            if a.read() != b.read():
                raise RuntimeError("ZMODEM did not deliver " + p)
    shutil.rmtree(rzdir)
    return took


class Build:
    """One build's server on a pty link of its own, and its client."""

    def __init__(self, label, builddir, d):
        self.label = label
        self.client = os.path.join(builddir, "vantor")
        self.top = tempfile.mkdtemp(dir=d)
        self.link = os.path.join(self.top, "line")
        self.work = os.path.join(self.top, "server")
        self.local = os.path.join(self.top, "client")
        os.mkdir(self.work)
        os.mkdir(self.local)
        self.srv = Server(os.path.join(builddir, "vantord"), "pty:" + self.link, self.work)
        self.best = {}

    def note(self, op, wall, cpu, srvcpu):
        b = self.best.get(op)
        self.best[op] = {"s": min(wall, b["s"]) if b else wall, "cpu": min(cpu, b["cpu"]) if b else cpu,
                         "srv": min(srvcpu, b["srv"]) if b else srvcpu}

    def round(self, src, data):
        for tag, options in (("", []), (" --block 65534", ["--block", "65534"])):
            # Each put makes a new file, as rz does: a replace would add the
            # syncs that make it atomic, which rz has no part in.
            for op, argv in (("put", ["put", src, "BIG"]), ("get", ["get", "BIG", "back.bin"])):
                c0 = self.srv.cpu()
                wall, cpu = timed([self.client, "-d", self.link] + options + argv, self.local)
                self.note(op + tag, wall, cpu, self.srv.cpu() - c0)
            # A load that replaced a file would pay for the file system's
            # flush of the new one at the rename.
            with open(os.path.join(self.local, "back.bin"), "rb") as f:
                if f.read() != data:
                    raise RuntimeError(f"{self.label}: the file loaded differs from the one saved")
            os.unlink(os.path.join(self.local, "back.bin"))
            os.unlink(os.path.join(self.work, "BIG,prg"))

    def stop(self):
        self.srv.stop()


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--before", help="an older build directory (its vantord and vantor) to measure beside")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--mib", type=int, default=4, help="size of the file moved")
    o = ap.parse_args()
    if not shutil.which("sz") or not shutil.which("rz"):
        sys.exit("vantor.py: sz and rz (lrzsz) are needed")
    size = o.mib * MIB
    data = random.Random(1).randbytes(size)
    dirs = [("this build", os.path.abspath(o.build))]
    if o.before:
        dirs.insert(0, ("before", os.path.abspath(o.before)))
    loadstart = load()
    zm = []
    with tempfile.TemporaryDirectory() as d:
        src = os.path.join(d, "big.bin")
        with open(src, "wb") as f:
            f.write(data)
        builds = []
        try:
            for label, bd in dirs:
                builds.append(Build(label, bd, d))
            for _ in range(o.rounds):
                zm.append(zmodem(d, src, size))
                for b in builds:
                    b.round(src, data)
        finally:
            for b in builds:
                b.stop()
    z = min(zm)
    print(f"best of {o.rounds}; {o.mib} MiB; load average {loadstart} at the start, {load()} at the end")
    print(f"ZMODEM sz to rz over a pty pair: {z:.4f} s (rounds: {', '.join(f'{t:.4f}' for t in zm)})")
    print(f"{'':52}" + "".join(f"{b.label:>14}" for b in builds))

    def row(title, fn):
        print(f"{title:52}" + "".join(f"{fn(b.best):>14}" for b in builds))

    for op in ("get", "put", "get --block 65534", "put --block 65534"):
        row(f"vantor {op}" + ("" if "block" in op else ", default options") + ": seconds",
            lambda r: f"{r[op]['s']:.4f}")
        row("  MB/s", lambda r: f"{size / r[op]['s'] / 1e6:.1f}")
        row("  ZMODEM time / this time" + ("" if "block" in op else " (>= 1.0)"), lambda r: f"{z / r[op]['s']:.2f}")
        row("  vantor CPU per MiB, ms" + ("" if "block" in op else " (<= 20)"),
            lambda r: f"{r[op]['cpu'] * 1e3 / o.mib:.1f}")
        row("  server CPU per MiB, ms", lambda r: f"{r[op]['srv'] * 1e3 / o.mib:.1f}")


if __name__ == "__main__":
    main()
