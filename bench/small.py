#!/usr/bin/env python3
"""small.py: many small files, as a user moves them, beside ZMODEM, best of
several rounds taken in turns:

- `sz` of N files of K KiB to `rz` over a pty pair, timed from the start of
  both until `sz` has exited and every copy is whole;
- `vantor put FILE...` of the same files into an empty directory of the
  server (`vantord -d pty:LINK`), each file on the server's disk at its close
  reply;
- `vantor get 'f*' DIR` of them back into an empty local directory.

It prints each figure as ZMODEM's time over vantor's (the goals: at least 0.5
for put, 1.0 for get), with the load average.

Usage: bench/small.py BUILD_DIR [--files N] [--kib K] [--rounds R]
"""
import argparse, os, random, shutil, sys, tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from transport import Server  # noqa: E402
from vantor import load, timed, zmodem  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--files", type=int, default=1000)
    ap.add_argument("--kib", type=int, default=1)
    ap.add_argument("--rounds", type=int, default=3)
    o = ap.parse_args()
    if not shutil.which("sz") or not shutil.which("rz"):
        sys.exit("small.py: sz and rz (lrzsz) are needed")
    build = os.path.abspath(o.build)
    client = os.path.join(build, "vantor")
    size = o.kib * 1024
    rng = random.Random(1)
    loadstart = load()
    best = {"zmodem": None, "put": None, "get": None}

    def note(k, v):
        best[k] = v if best[k] is None else min(best[k], v)

    with tempfile.TemporaryDirectory() as d:
        src = os.path.join(d, "src")
        os.mkdir(src)
        names = [f"f{i:04d}.prg" for i in range(o.files)]
        data = {}
        for n in names:
            data[n] = rng.randbytes(size)
            with open(os.path.join(src, n), "wb") as f:
                f.write(data[n])
        paths = [os.path.join(src, n) for n in names]
        top = tempfile.mkdtemp(dir=d)
        work = os.path.join(top, "server")
        os.mkdir(work)
        link = os.path.join(top, "line")
        srv = Server(os.path.join(build, "vantord"), "pty:" + link, work)
        try:
            for r in range(o.rounds):
                note("zmodem", zmodem(d, paths, size))
                for f in os.listdir(work):
                    os.unlink(os.path.join(work, f))
                wall, _ = timed([client, "-d", link, "put"] + names, src)
                note("put", wall)
                if len(os.listdir(work)) != o.files:
                    raise RuntimeError("put did not save every file")
                back = os.path.join(d, f"back{r}")
                os.mkdir(back)
                wall, _ = timed([client, "-d", link, "get", "f*", back], d)
                note("get", wall)
                # A PRG comes back without an extension.
                for n in names:
                    with open(os.path.join(back, n[:-4]), "rb") as f:
                        if f.read() != data[n]:
                            raise RuntimeError("get did not bring back " + n)
                shutil.rmtree(back)
        finally:
            srv.stop()
    z = best["zmodem"]
    print(f"best of {o.rounds}; {o.files} files of {o.kib} KiB; load average {loadstart} at the start, "
          f"{load()} at the end")
    print(f"ZMODEM sz to rz over a pty pair: {z:.4f} s ({o.files / z:.0f} files/s)")
    for op, goal in (("put", 0.5), ("get", 1.0)):
        t = best[op]
        print(f"vantor {op}: {t:.4f} s ({o.files / t:.0f} files/s), ZMODEM time / this time {z / t:.2f} "
              f"(>= {goal})")


if __name__ == "__main__":
    main()
