#!/usr/bin/env python3
"""busycore.py: vantor and the server on a busy single core, as on a small
board that compiles or decodes while it serves an emulator.

The server (`vantord -d pty:LINK` or `-d tcp:PORT`) and every vantor run at
`nice -n 19`, pinned with taskset to one core together with four busy loops
at the ordinary priority. On that core it runs OPS mixed transfers (a put of
a new file or a get of one saved before, 1 byte to 150 KB) and, after as
many puts, CMDS commands (ls, status, pwd, cmd I, a get of a missing file)
right after a put. It counts:

- failures: a vantor whose exit status is not the expected one;
- files that differ from what was saved (every get is compared, and at the
  end every host file);
- stray files: anything in the served directory that no put made;
- the server log's "Unknown command", "CRC error", "Timeout." and
  "Refused" lines.

It is a measurement, not a test: it takes minutes, and its figures depend
on the machine's scheduler.

Usage: bench/busycore.py BUILD_DIR [--line pty|tcp] [--core N] [--ops 300]
[--cmds 100] [--loops 4] [--seed S] [--no-load]
"""
import argparse, os, random, re, shutil, signal, subprocess, sys, tempfile, time

MAX_SIZE = 150 * 1000
TIMEOUT = 600  # seconds one vantor may take on the loaded core before it counts as hung


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--line", choices=["pty", "tcp"], default="pty")
    ap.add_argument("--core", type=int, default=os.cpu_count() - 1)
    ap.add_argument("--ops", type=int, default=300)
    ap.add_argument("--cmds", type=int, default=100)
    ap.add_argument("--loops", type=int, default=4)
    ap.add_argument("--seed", type=int, default=33)
    ap.add_argument("--no-load", action="store_true", help="no nice, no busy loops (the baseline)")
    a = ap.parse_args()

    build = os.path.abspath(a.build)
    rnd = random.Random(a.seed)
    top = tempfile.mkdtemp(prefix="busycore.")
    served = os.path.join(top, "served")
    local = os.path.join(top, "local")
    os.mkdir(served)
    os.mkdir(local)
    pin = ["taskset", "-c", str(a.core)]
    low = pin + ([] if a.no_load else ["nice", "-n", "19"])

    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.pop("VANTOR_DEVICE", None)
    if a.line == "pty":
        link = os.path.join(top, "line")
        sdev, cdev = "pty:" + link, link
    else:
        sdev = "tcp:127.0.0.1:0"
        cdev = None
    logpath = os.path.join(top, "server.log")
    out = open(os.path.join(top, "server.out"), "w+")
    srv = subprocess.Popen(low + [os.path.join(build, "vantord"), "-d", sdev, "-l", logpath], cwd=served,
                           stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, env=env)
    deadline = time.time() + 20
    while time.time() < deadline:
        out.seek(0)
        m = re.search(r"Serving on (\S+)", out.read())
        if m and (a.line == "tcp" or os.path.exists(cdev)):
            if a.line == "tcp":
                cdev = "tcp:" + m.group(1)
            break
        time.sleep(0.05)
    else:
        sys.exit("the server did not start")

    loops = []
    if not a.no_load:
        for _ in range(a.loops):
            loops.append(subprocess.Popen(pin + ["sh", "-c", "while :; do :; done"]))

    failures = []
    saved = {}      # host name (as vantor saves it) -> content
    counts = {"put": 0, "get": 0, "cmd": 0}

    def vantor(args, expect=0):
        t = time.time()
        p = subprocess.run(low + [os.path.join(build, "vantor"), "-d", cdev] + args, cwd=local,
                           stdin=subprocess.DEVNULL, capture_output=True, env=env, timeout=TIMEOUT)
        if p.returncode != expect:
            failures.append((args[0], " ".join(args[1:])[:60], p.returncode, p.stderr.decode(errors="replace").strip()))
        return p.returncode == expect, time.time() - t

    def put():
        counts["put"] += 1
        name = "f%04d" % counts["put"]
        size = rnd.choice([1, rnd.randint(2, 300), rnd.randint(300, MAX_SIZE), MAX_SIZE])
        data = rnd.randbytes(size)
        path = os.path.join(local, name)
        with open(path, "wb") as f:
            f.write(data)
        ok, _ = vantor(["put", name])
        os.unlink(path)
        if ok:
            saved[name] = data
        return ok

    def get():
        name = rnd.choice(sorted(saved))
        path = os.path.join(local, "back")
        ok, _ = vantor(["get", name, "back"])
        if ok:
            with open(path, "rb") as f:
                if f.read() != saved[name]:
                    failures.append(("get", name, 0, "the loaded file differs"))
            os.unlink(path)
        counts["get"] += 1

    commands = [(["ls"], 0), (["status"], 0), (["pwd"], 0), (["cmd", "I"], 0), (["get", "nosuchfile", "x"], 1)]

    t0 = time.time()
    try:
        for i in range(a.ops):
            if not saved or rnd.random() < 0.5:
                put()
            else:
                get()
            if i % 25 == 24:
                print(f"  {i + 1} transfers, {len(failures)} failures, {time.time() - t0:.0f} s", flush=True)
        for i in range(a.cmds):
            put()
            args, expect = rnd.choice(commands)
            vantor(args, expect)
            counts["cmd"] += 1
    finally:
        for p in loops:
            p.kill()
            p.wait()
    took = time.time() - t0

    srv.send_signal(signal.SIGTERM)
    srv.wait(timeout=30)
    with open(logpath, errors="replace") as f:
        log = f.read()

    kept = set(saved)
    stray, damaged = [], []
    for entry in sorted(os.listdir(served)):
        base = entry[:-4] if entry.endswith(",prg") else None
        if base not in kept:
            stray.append(entry)
            continue
        with open(os.path.join(served, entry), "rb") as f:
            if f.read() != saved[base]:
                damaged.append(entry)
    missing = [n for n in kept if not os.path.exists(os.path.join(served, n + ",prg"))]

    print(f"line {a.line}, core {a.core}, {'no load' if a.no_load else f'nice 19 with {a.loops} busy loops'}, "
          f"seed {a.seed}, {took:.0f} s")
    print(f"puts {counts['put']}, gets {counts['get']}, commands {counts['cmd']}")
    print(f"failures {len(failures)}")
    for f in failures[:20]:
        print("   ", f)
    print(f"stray files {len(stray)} {stray[:10]}")
    print(f"damaged files {len(damaged)} {damaged[:10]}, missing {len(missing)}")
    for what in ["Unknown command", "CRC error", "Timeout.", "Refused", "Dropped"]:
        print(f"log '{what}': {log.count(what)}")
    shutil.rmtree(top)
    sys.exit(1 if failures or stray or damaged or missing else 0)


if __name__ == "__main__":
    main()
