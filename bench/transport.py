#!/usr/bin/env python3
"""transport.py: the transport's figures, best of several rounds, side by side
with an older server binary when one is given:

- 1 MiB loaded and saved in 64 KiB CRC blocks over a pty, beside ZMODEM
  (sz to rz, Debian's lrzsz) moving the same file over a pty pair, and the
  server's CPU time per MiB;
- 1 MiB loaded and saved in 254-byte CRC blocks, and the time from a read
  request to its end flag;
- the 2,000-entry listing opened, read and closed, beside `ls -l`;
- loads and saves over a simulated 115200 bit/s wire (a relay between two
  pty pairs that passes one byte per 86.8 us each way, and reports its own
  pacing), as a fraction of the wire's 11,520 bytes/s, with the server's CPU
  time per MiB;
- saves into a D64 image beside the same saves into a host directory, in
  254-byte blocks: `vantor put --block 254` through a pty, and the client
  loop over the simulated wire (run it in a directory on a disk, TMPDIR=...,
  as a save into an image waits for the disk).

Usage: bench/transport.py BUILD_DIR [--before OLD_VANTORD] [--rounds N]
                          [--wire-kib K] [--only pty|list|wire|image]
                          [--with "SERVER ARGS"] [--keep-display]
                          [--control-every MS]
--with adds a column of this build run with those extra arguments (for
example --status-area); --keep-display leaves DISPLAY to every server, so
that each shows its window as it would on a desktop. A server given
--control SOCKET (relative to its directory) is sent a status request every
MS milliseconds (--control-every, default 10; 0: one after the other) over
the socket while it serves, and the requests answered are counted.
The client loop and the relay are BUILD_DIR/vantord_wire (bench/wire.cpp).
"""
import argparse, glob, os, random, shlex, shutil, socket, statistics, subprocess, sys, tempfile, threading, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from spine import openline  # noqa: E402

MIB = 1 << 20
WIRE = 11520.0  # bytes per second on a 115200 bit/s line, 10 bits a byte
ENTRIES = 2000


def cpu(pid):
    """CPU time of every thread of pid so far, in seconds (scheduler nanoseconds)."""
    total = 0
    for f in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        try:
            with open(f) as fh:
                total += int(fh.read().split()[0])
        except OSError:
            pass
    return total / 1e9


def wakes(pid):
    """Times every thread of pid has gone to sleep so far (voluntary context switches)."""
    total = 0
    for f in glob.glob(f"/proc/{pid}/task/*/status"):
        try:
            with open(f) as fh:
                for line in fh:
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def figures(text):
    """The name=value pairs of the client's last output line."""
    return {k: v for k, v in (x.split("=", 1) for x in text.strip().splitlines()[-1].split())}


# Whether the servers may open the display (--keep-display).
KEEPDISPLAY = False
# The pause between two control requests, in seconds (--control-every).
CONTROLEVERY = 0.01
# Control requests answered, and the slowest answer, over the whole run.
CONTROLSTATS = {"answered": 0, "seconds": 0.0, "slowest": 0.0, "failed": 0}


class Controller:
    """Sends status requests to a server's control socket until stopped."""

    def __init__(self, path):
        self.path = path
        self.done = threading.Event()
        self.t = threading.Thread(target=self.loop, daemon=True)
        self.start = time.monotonic()
        self.t.start()

    def loop(self):
        while not self.done.is_set():
            t0 = time.monotonic()
            try:
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as c:
                    c.settimeout(10)
                    c.connect(self.path)
                    c.sendall(b"status\n")
                    got = b""
                    while True:
                        b = c.recv(65536)
                        if not b:
                            break
                        got += b
                if got.endswith(b"ok\n"):
                    CONTROLSTATS["answered"] += 1
                    CONTROLSTATS["slowest"] = max(CONTROLSTATS["slowest"], time.monotonic() - t0)
                else:
                    CONTROLSTATS["failed"] += 1
            except OSError:
                CONTROLSTATS["failed"] += 1
            if CONTROLEVERY:
                self.done.wait(CONTROLEVERY)

    def stop(self):
        self.done.set()
        self.t.join(15)
        CONTROLSTATS["seconds"] += time.monotonic() - self.start


class Server:
    """The real server in a directory of its own, on the given device; binary
    is the program's path or a list of it and extra arguments."""

    def __init__(self, binary, device, cwd):
        env = {k: v for k, v in os.environ.items() if k != "DISPLAY" or KEEPDISPLAY}
        self.log = os.path.join(cwd, "..", os.path.basename(cwd) + ".log")
        cmd = list(binary) if isinstance(binary, (list, tuple)) else [binary]
        self.p = subprocess.Popen(cmd[:1] + ["-d", device, "-l", self.log] + cmd[1:], cwd=cwd, env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.monotonic() + 5
        while time.monotonic() < end:
            if os.path.exists(self.log) and "ready." in open(self.log, errors="replace").read():
                self.controller = None
                if "--control" in cmd:
                    self.controller = Controller(os.path.join(cwd, cmd[cmd.index("--control") + 1]))
                return
            time.sleep(0.01)
        raise RuntimeError("the server did not come up")

    def cpu(self):
        return cpu(self.p.pid)

    def wakes(self):
        return wakes(self.p.pid)

    def stop(self):
        if self.controller:
            self.controller.stop()
        self.p.terminate()
        self.p.wait(10)


def run(tool, args, fds=()):
    out = subprocess.run([tool] + args, pass_fds=fds, capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        raise RuntimeError(f"vantord_wire {' '.join(args)}: {out.stderr.strip()}")
    return figures(out.stdout)


def transfer(tool, srv, line, fds, kind, name, block, path=None):
    """One load or save; its figures with the server's CPU seconds added."""
    c0, w0 = srv.cpu(), srv.wakes()
    args = ["get", line, name, str(block)] if kind == "get" else ["put", line, name, str(block), path]
    f = run(tool, args, fds)
    f["cpu"] = srv.cpu() - c0
    f["wakes"] = srv.wakes() - w0
    return f


def zmodem(d, path, rounds):
    """sz to rz over a pty pair: the best wall time of the rounds."""
    if not shutil.which("sz") or not shutil.which("rz"):
        return None
    best = None
    for _ in range(rounds):
        rzdir = tempfile.mkdtemp(dir=d)
        master, slave = os.openpty()
        t = time.perf_counter()
        rz = subprocess.Popen(["rz", "-q", "-y", "-b"], stdin=slave, stdout=slave, stderr=subprocess.DEVNULL,
                              cwd=rzdir)
        sz = subprocess.Popen(["sz", "-q", "-b", path], stdin=master, stdout=master, stderr=subprocess.DEVNULL)
        sz.wait(60)
        rz.wait(60)
        took = time.perf_counter() - t
        os.close(master)
        os.close(slave)
        got = os.path.join(rzdir, os.path.basename(path))
        if not os.path.exists(got) or open(got, "rb").read() != open(path, "rb").read():
            raise RuntimeError("ZMODEM did not deliver the file")
        shutil.rmtree(rzdir)
        best = took if best is None else min(best, took)
    return best


def ptyfigures(binary, tool, d, data, rounds):
    """Loads and saves over a pty, best of rounds."""
    work = tempfile.mkdtemp(dir=d)
    src = os.path.join(d, "big.bin")
    master, path = openline()
    srv = Server(binary, path, work)
    line, fds = f"fd:{master}", (master,)
    want = None
    res = {}
    try:
        for r in range(rounds):
            for block, tag in ((65535, "64k"), (254, "254")):
                name = f"BIG{tag.upper()}R{r}"
                s = transfer(tool, srv, line, fds, "put", name, block, src)
                g = transfer(tool, srv, line, fds, "get", name, 0 if block == 65535 else block)
                want = want or s["hash"]
                if g["hash"] != want or int(g["bytes"]) != len(data):
                    raise RuntimeError("loaded data differ from what was saved")
                for k, f in (("save" + tag, s), ("load" + tag, g)):
                    t, c = float(f["seconds"]), f["cpu"]
                    best = res.get(k)
                    res[k] = {"s": min(t, best["s"]) if best else t, "cpu": min(c, best["cpu"]) if best else c}
                    if "median_us" in f:
                        m = float(f["median_us"])
                        res[k]["median"] = min(m, best.get("median", m)) if best else m
    finally:
        srv.stop()
        os.close(master)
    return res


def listing(binary, tool, d, rounds, samples=20):
    """The whole listing (open, read, close) beside `ls -l`: medians of
    samples each, best of rounds; both timed as a command a user runs."""
    work = os.path.join(d, "entries")
    if not os.path.isdir(work):
        os.mkdir(work)
        for i in range(ENTRIES):
            with open(os.path.join(work, f"file{i:04d},prg"), "wb") as f:
                f.write(b"x" * (i % 700))
    master, path = openline()
    srv = Server(binary, path, work)
    res = {}
    try:
        for _ in range(rounds):
            for block in (254, 65535):
                walls = []
                for _ in range(samples):
                    t = time.perf_counter()
                    run(tool, ["list", f"fd:{master}", str(block)], (master,))
                    walls.append(time.perf_counter() - t)
                k = "list254" if block == 254 else "list64k"
                res[k] = min(res.get(k, 1e9), statistics.median(walls))
            walls = []
            for _ in range(samples):
                t = time.perf_counter()
                subprocess.run(["ls", "-l", work], stdout=subprocess.DEVNULL, check=True)
                walls.append(time.perf_counter() - t)
            res["ls"] = min(res.get("ls", 1e9), statistics.median(walls))
    finally:
        srv.stop()
        os.close(master)
    return res


def wirefigures(binary, tool, d, data, rounds):
    """Loads and saves through the paced relay, best of rounds."""
    work = tempfile.mkdtemp(dir=d)
    src = os.path.join(d, "wire.bin")
    with open(src, "wb") as f:
        f.write(data)
    relay = subprocess.Popen([tool, "relay"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    a = relay.stdout.readline().split()[1]
    b = relay.stdout.readline().split()[1]
    srv = Server(binary, a, work)
    res = {}
    try:
        for r in range(rounds):
            for block, tag in ((254, "254"), (65535, "64k")):
                name = f"W{tag.upper()}R{r}"
                s = transfer(tool, srv, b, (), "put", name, block, src)
                g = transfer(tool, srv, b, (), "get", name, 0 if block == 65535 else block)
                if g["hash"] != s["hash"]:
                    raise RuntimeError("loaded data differ from what was saved")
                for k, f in (("save" + tag, s), ("load" + tag, g)):
                    frac = len(data) / float(f["seconds"]) / WIRE
                    cpumib = f["cpu"] * MIB / len(data)
                    wakemib = f["wakes"] * MIB / len(data)
                    best = res.get(k)
                    res[k] = {"frac": max(frac, best["frac"]) if best else frac,
                              "cpu": min(cpumib, best["cpu"]) if best else cpumib,
                              "wakes": min(wakemib, best["wakes"]) if best else wakemib}
    finally:
        srv.stop()
        relay.stdin.close()
        pacing = relay.stdout.read().strip().splitlines()
        relay.wait(10)
    res["pacing"] = pacing
    look = subprocess.run([tool, "wakecost"], capture_output=True, text=True, check=True).stdout
    res["look_us"] = float(look.split("=", 1)[1])
    return res


IMAGEBLOCKS = 600  # of the 664 a D64 has free
IMAGEWIRE = 64 * 1024


def freshimage(template, work):
    """A new empty image in work (a new file, as another program would put it there)."""
    tmp = os.path.join(work, "t.d64.new")
    shutil.copyfile(template, tmp)
    os.replace(tmp, os.path.join(work, "t.d64"))


def imagefigures(binary, tool, vantor, d, rounds, parts):
    """The same save into a host directory and into an image, 254-byte blocks,
    best of rounds: vantor through a pty (seconds), and the client loop over
    the paced wire (fraction of the wire)."""
    template = os.path.join(d, "empty.d64")
    if not os.path.exists(template):
        subprocess.run(["cc1541", "-q", "-n", "bench", "-i", "01", template], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    src = os.path.join(d, "image.bin")
    wsrc = os.path.join(d, "imagewire.bin")
    data = random.Random(2).randbytes(IMAGEBLOCKS * 254)
    with open(src, "wb") as f:
        f.write(data)
    with open(wsrc, "wb") as f:
        f.write(data[:IMAGEWIRE])
    res = {}

    def fresh(work, target):
        if target == "host":
            shutil.rmtree(os.path.join(work, "host"), ignore_errors=True)
            os.mkdir(os.path.join(work, "host"))
        else:
            freshimage(template, work)

    work = tempfile.mkdtemp(dir=d)
    link = work + ".line"
    srv = Server(binary, "pty:" + link, work)
    try:
        for _ in range(rounds if "pty" in parts else 0):
            for target, name in (("host", "/host/:big"), ("image", "/t/:big")):
                fresh(work, target)
                t = time.perf_counter()
                subprocess.run([vantor, "-d", link, "--block", "254", "put", src, name], check=True,
                               stdout=subprocess.DEVNULL, timeout=600)
                took = time.perf_counter() - t
                res["pty" + target] = min(took, res.get("pty" + target, took))
    finally:
        srv.stop()

    def overwire(work, name):
        relay = subprocess.Popen([tool, "relay"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        a = relay.stdout.readline().split()[1]
        b = relay.stdout.readline().split()[1]
        srv = Server(binary, a, work)
        try:
            return run(tool, ["put", b, name, "254", wsrc])
        finally:
            srv.stop()
            relay.stdin.close()
            relay.stdout.read()
            relay.wait(10)

    work = tempfile.mkdtemp(dir=d)
    for _ in range(rounds if "wire" in parts else 0):
        for target, name in (("host", "/HOST/:BIG"), ("image", "/T/:BIG")):
            # A relay starved of its CPU on a loaded machine garbles a request
            # now and then; such a round is run again with a new server.
            for tries in range(10):
                try:
                    fresh(work, target)
                    f = overwire(work, name)
                    break
                except RuntimeError:
                    res["retries"] = res.get("retries", 0) + 1
                    if tries == 9:
                        raise
            frac = IMAGEWIRE / float(f["seconds"]) / WIRE
            res["wire" + target] = max(frac, res.get("wire" + target, frac))
    return res


def imagerows(row, parts):
    print(f"saves in 254-byte blocks, into a host directory and into a D64 image:")
    if "pty" in parts:
        imageptyrows(row)
    if "wire" in parts:
        imagewirerows(row)


def imageptyrows(row):
    row(f"  pty, vantor put of {IMAGEBLOCKS} blocks into a directory: s", lambda c: f"{c['image']['ptyhost']:.4f}")
    row(f"  pty, the same into an image: s", lambda c: f"{c['image']['ptyimage']:.4f}")
    row(f"    image / directory speed (>= 0.6)",
        lambda c: f"{c['image']['ptyhost'] / c['image']['ptyimage']:.3f}")


def imagewirerows(row):
    row(f"  wire, {IMAGEWIRE // 1024} KiB into a directory: fraction of the wire",
        lambda c: f"{c['image']['wirehost']:.4f}")
    row(f"  wire, the same into an image: fraction of the wire", lambda c: f"{c['image']['wireimage']:.4f}")
    row(f"    image / directory (>= 0.99)", lambda c: f"{c['image']['wireimage'] / c['image']['wirehost']:.4f}")
    row(f"  wire rounds run again after a garbled request", lambda c: f"{c['image'].get('retries', 0)}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--before", help="an older vantord binary to measure beside this build's")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--wire-kib", type=int, default=256, help="size moved over the simulated wire")
    ap.add_argument("--only", choices=("pty", "list", "wire", "image", "image-pty", "image-wire"), help="one part of the figures")
    ap.add_argument("--with", dest="extra", metavar="ARGS",
                    help="a further column: this build with these extra server arguments")
    ap.add_argument("--keep-display", action="store_true", help="let the servers open $DISPLAY")
    ap.add_argument("--control-every", type=float, default=10, metavar="MS",
                    help="pause between two status requests to a server run with --control")
    o = ap.parse_args()
    global KEEPDISPLAY, CONTROLEVERY
    KEEPDISPLAY = o.keep_display
    CONTROLEVERY = o.control_every / 1000
    tool = os.path.abspath(os.path.join(o.build, "vantord_wire"))
    vantor = os.path.abspath(os.path.join(o.build, "vantor"))
    servers = [("this build", os.path.abspath(os.path.join(o.build, "vantord")))]
    if o.extra:
        servers.append((o.extra[:16], [servers[0][1]] + shlex.split(o.extra)))
    if o.before:
        servers.insert(0, ("before", os.path.abspath(o.before)))
    data = random.Random(1).randbytes(MIB)
    wiredata = data[: o.wire_kib * 1024]
    cols = {}
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "big.bin"), "wb") as f:
            f.write(data)
        part = lambda p: o.only in (None, p)
        imageparts = [p for p in ("pty", "wire") if o.only in (None, "image", "image-" + p)]
        zm = zmodem(d, os.path.join(d, "big.bin"), o.rounds) if part("pty") else None
        for label, binary in servers:
            c = {}
            if part("pty"):
                c["pty"] = ptyfigures(binary, tool, d, data, o.rounds)
            if part("list"):
                c["list"] = listing(binary, tool, d, o.rounds)
            if part("wire"):
                c["wire"] = wirefigures(binary, tool, d, wiredata, o.rounds)
            if imageparts:
                c["image"] = imagefigures(binary, tool, vantor, d, o.rounds, imageparts)
            cols[label] = c

    labels = [l for l, _ in servers]
    print(f"best of {o.rounds}; MB = 10^6 bytes")
    print(f"{'':58}" + "".join(f"{l:>16}" for l in labels))

    def row(title, fn):
        print(f"{title:58}" + "".join(f"{fn(cols[l]):>16}" for l in labels))

    if part("pty"):
        print(f"ZMODEM sz to rz, 1 MiB over a pty pair: {zm:.4f} s" if zm else "ZMODEM: sz/rz not installed")
    for op in ("load", "save") if part("pty") else ():
        k = op + "64k"
        row(f"pty, 1 MiB {op}, 64 KiB CRC blocks: seconds", lambda c: f"{c['pty'][k]['s']:.4f}")
        if zm:
            row(f"  ZMODEM time / this time (>= 1.0)", lambda c: f"{zm / c['pty'][k]['s']:.2f}")
        row(f"  server CPU per MiB, ms (<= 20)", lambda c: f"{c['pty'][k]['cpu'] * 1e3:.1f}")
    for op in ("load", "save") if part("pty") else ():
        k = op + "254"
        row(f"pty, 1 MiB {op}, 254-byte CRC blocks: MB/s" + (" (>= 3)" if op == "load" else ""),
            lambda c: f"{MIB / c['pty'][k]['s'] / 1e6:.2f}")
        row(f"  server CPU per MiB, ms", lambda c: f"{c['pty'][k]['cpu'] * 1e3:.1f}")
    if part("pty"):
        row("  254-byte read, request to end flag, median us (< 100)",
            lambda c: f"{c['pty']['load254']['median']:.0f}")
    if part("list"):
        listrows(row)
    if part("wire"):
        wirerows(row, o, labels, cols)
    if imageparts:
        imagerows(row, imageparts)
    if CONTROLSTATS["seconds"]:
        st = CONTROLSTATS
        print(f"control socket: {st['answered']} status requests answered in {st['seconds']:.1f} s of serving "
              f"({st['answered'] / st['seconds']:.0f}/s), {st['failed']} failed, slowest {st['slowest'] * 1e3:.1f} ms")


def listrows(row):
    row(f"listing of {ENTRIES} entries, 254-byte reads: ms", lambda c: f"{c['list']['list254'] * 1e3:.2f}")
    row(f"listing of {ENTRIES} entries, 64 KiB reads: ms", lambda c: f"{c['list']['list64k'] * 1e3:.2f}")
    row("ls -l of the same directory: ms", lambda c: f"{c['list']['ls'] * 1e3:.2f}")
    row("  listing (254-byte reads) / ls -l (<= 1.5)", lambda c: f"{c['list']['list254'] / c['list']['ls']:.2f}")
    row("  listing (64 KiB reads) / ls -l (<= 1.5)", lambda c: f"{c['list']['list64k'] / c['list']['ls']:.2f}")


def wirerows(row, o, labels, cols):
    print(f"simulated wire, {o.wire_kib} KiB each way, fraction of 11,520 bytes/s:")
    for k, goal, cpugoal in (("load254", "0.94", "0.5"), ("save254", "0.94", "1"),
                             ("load64k", "0.999", "0.5"), ("save64k", "0.999", "1")):
        row(f"  {k[:4]} in {k[4:]} blocks (>= {goal})", lambda c: f"{c['wire'][k]['frac']:.4f}")
        row(f"    server CPU per MiB, s (<= {cpugoal})", lambda c: f"{c['wire'][k]['cpu']:.3f}")
        row(f"    server wake-ups per MiB", lambda c: f"{c['wire'][k]['wakes']:.0f}")
    # A request trickling in is looked at every 2 ms at least, so that a
    # stall is timed out within 2 ms of its byte deadline: what that alone
    # costs per MiB on the wire at this machine's price of a look.
    looks = MIB / WIRE * 1000 / 2
    row(f"  one look at the line (2 ms nap and a read), CPU us", lambda c: f"{c['wire']['look_us']:.1f}")
    row(f"    a look every 2 ms for a MiB ({looks:,.0f} looks), s", lambda c: f"{c['wire']['look_us'] * looks / 1e6:.3f}")
    for l in labels:
        for line in cols[l]["wire"]["pacing"]:
            print(f"  relay pacing ({l}): {line}")


if __name__ == "__main__":
    main()
