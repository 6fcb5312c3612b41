#!/usr/bin/env python3
"""soak.py: a long run of random saves and loads with unplugs, over a pty link
or TCP, into the served host directory and into a D64 image in it. Every load
is compared byte for byte with what was saved; an unplug is a vantor ended
with SIGTERM in the middle of a transfer, after which the server must still
answer and every save it acknowledged must still be there, whole. The
server's RSS is sampled every 2 s.
Usage: bench/soak.py BUILD_DIR [--minutes M] [--unplugs N] [--line pty|tcp]
[--seed S]"""
import argparse, os, random, re, signal, subprocess, sys, tempfile, threading, time

HOST_FILES = 30        # host files kept; the oldest are scratched beyond it
IMAGE_BLOCKS = 400     # of 664 free in a fresh D64
IMAGE_FILES = 60
HOST_MAX = 200 * 1024
IMAGE_MAX = 16 * 1024
PHASE_OPS = 40         # transfers before moving between host and image
TIMEOUT = 60           # seconds any one vantor may take before it counts as a hang


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Soak:
    def __init__(self, a, d):
        self.a, self.d = a, d
        self.rng = random.Random(a.seed)
        self.vantor = os.path.abspath(os.path.join(a.build, "vantor"))
        self.disk = os.path.join(d, "disk")
        self.local = os.path.join(d, "local")
        os.mkdir(self.disk)
        os.mkdir(self.local)
        self.log = os.path.join(d, "server.log")
        self.stats = dict(transfers=0, puts=0, gets=0, bytes=0, unplugs=0, late=0,
                          losses=0, mismatches=0, failures=0, hangs=0, lost=0,
                          scratches=0, checks=0)
        self.faults = []
        self.files = {"host": {}, "image": {}}   # name -> data acknowledged
        self.order = {"host": [], "image": []}
        self.dirty = []                          # names of cut-off saves
        self.serial = 0
        self.where = "host"
        self.kill_after = 0.3                    # adapted to land mid-transfer

    def fault(self, kind, what):
        self.stats[kind] += 1
        if len(self.faults) < 40:
            self.faults.append(f"{time.monotonic() - self.t0:7.1f} s {kind}: {what}")
        print(f"FAULT {kind}: {what}", file=sys.stderr, flush=True)

    def start(self):
        subprocess.run(["cc1541", "-n", "soak", "-i", "sk", os.path.join(self.disk, "soak.d64")],
                       check=True, stdout=subprocess.DEVNULL)
        env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        dev = "pty:" + os.path.join(self.d, "line") if self.a.line == "pty" else "tcp:127.0.0.1:0"
        self.server = subprocess.Popen([os.path.abspath(os.path.join(self.a.build, "vantord")),
                                        "-d", dev, "-l", self.log], cwd=self.disk, env=env,
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        for line in self.server.stdout:
            m = re.match(r"Serving on (\S+)", line)
            if m:
                break
        else:
            sys.exit("the server did not start")
        threading.Thread(target=self.server.stdout.read, daemon=True).start()
        if self.a.line == "pty":
            self.dev = os.path.join(self.d, "line")
        else:
            self.dev = "tcp:127.0.0.1:" + m.group(1).rsplit(":", 1)[1]
        self.rss = []
        self.sampling = True
        threading.Thread(target=self.sample, daemon=True).start()

    def sample(self):
        while self.sampling:
            try:
                self.rss.append((time.monotonic() - self.t0, rss_kib(self.server.pid)))
            except OSError:
                return
            time.sleep(2)

    def losses(self):
        with open(self.log, errors="replace") as f:
            text = f.read()
        return text.count("Port lost") + text.count("Connection closed.")

    def run(self, *args, block=None):
        cmd = [self.vantor, "-d", self.dev] + (["--block", str(block)] if block else []) + list(args)
        return subprocess.Popen(cmd, cwd=self.local, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def done(self, p, what):
        """Waits for a vantor that is not to be cut off; gives its exit status."""
        try:
            _, err = p.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            p.send_signal(signal.SIGTERM)
            p.communicate()
            self.fault("hangs", what)
            return -1
        if p.returncode:
            self.last_err = err.decode(errors="replace").strip()
        return p.returncode

    def ok(self, args, what, block=None):
        rc = self.done(self.run(*args, block=block), what)
        if rc > 0:
            self.fault("failures", f"{what}: exit {rc}: {self.last_err}")
        return rc == 0

    def block(self, size):
        lo = max(1, size // 3000)    # at most some 3,000 requests a transfer
        return min(65534, max(lo, int(2 ** self.rng.uniform(0, 16))))

    def newname(self):
        self.serial += 1
        return f"s{self.serial:05d}"

    def put(self, cut=False):
        size = self.rng.randint(0, HOST_MAX if self.where == "host" else IMAGE_MAX)
        if cut:
            size = max(size, 4096)
        data = self.rng.randbytes(size)
        name = self.newname()
        src = os.path.join(self.local, "out.bin")
        with open(src, "wb") as f:
            f.write(data)
        blk = self.block(size) if not cut else self.rng.choice([16, 32, 64, 128, 254])
        p = self.run("put", src, name, block=blk)
        if cut:
            return self.cut(p, name)
        rc = self.done(p, f"put {name} ({size} bytes, block {blk}) into {self.where}")
        if rc:
            if rc > 0:
                self.fault("failures", f"put {name} ({size} bytes, block {blk}) into {self.where}: "
                           f"exit {rc}: {self.last_err}")
            self.dirty.append(name)
            return
        if self.where == "image" and not data:
            data = b"\r"                      # an empty save holds one carriage return
        self.files[self.where][name] = data
        self.order[self.where].append(name)
        self.stats["transfers"] += 1
        self.stats["puts"] += 1
        self.stats["bytes"] += size

    def get(self, name, cut=False, why="get"):
        data = self.files[self.where][name]
        dst = os.path.join(self.local, "in.bin")
        if os.path.exists(dst):
            os.unlink(dst)
        if cut:
            blk = self.rng.choice([16, 32, 64, 128, 254])
        else:   # the checks of every file load in big blocks, to keep pace with the unplugs
            blk = self.block(len(data)) if why == "get" else 65534
        p = self.run("get", name, dst, block=blk)
        if cut:
            return self.cut(p, None)
        rc = self.done(p, f"{why} {name} from {self.where}")
        if rc:
            if rc > 0:
                self.fault("failures", f"{why} {name} ({len(data)} bytes, block {blk}) from {self.where}: "
                           f"exit {rc}: {self.last_err}")
            return
        with open(dst, "rb") as f:
            back = f.read()
        self.stats["transfers"] += 1
        self.stats["gets"] += 1
        self.stats["bytes"] += len(back)
        if back != data:
            first = next((i for i, (x, y) in enumerate(zip(back, data)) if x != y), min(len(back), len(data)))
            self.fault("mismatches", f"{why} {name} from {self.where}: {len(back)} bytes back of "
                       f"{len(data)}, first difference at {first} (block {blk})")

    def cut(self, p, name):
        """Ends vantor with SIGTERM after a random moment; an unplug if it was
        still running by then."""
        before = self.losses()
        wait = self.rng.uniform(0.01, self.kill_after)
        time.sleep(wait)
        if p.poll() is not None:
            self.stats["late"] += 1
            self.kill_after = max(0.02, wait * 0.7)
            if name:
                self.dirty.append(name)
            p.communicate()
            return False
        p.send_signal(signal.SIGTERM)
        try:
            p.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.fault("hangs", "vantor did not end on SIGTERM")
            p.kill()
            p.communicate()
        self.kill_after = min(5.0, self.kill_after * 1.1)
        self.stats["unplugs"] += 1
        if name:
            self.dirty.append(name)
        end = time.monotonic() + 5
        while self.losses() == before and time.monotonic() < end:
            time.sleep(0.02)
        if self.losses() > before:
            self.stats["losses"] += 1
        return True

    def scratch(self, name, must):
        rc = self.done(self.run("rm", name), f"rm {name}")
        if must and rc != 0:
            self.fault("failures", f"rm {name} in {self.where}: exit {rc}: {self.last_err}")
        self.stats["scratches"] += rc == 0

    def check_all(self, why):
        """Every acknowledged file where we are, loaded back (and, for host
        files, read from the disk too)."""
        self.stats["checks"] += 1
        for name, data in list(self.files[self.where].items()):
            if self.where == "host":
                path = os.path.join(self.disk, name + ",prg")
                try:
                    with open(path, "rb") as f:
                        there = f.read()
                except OSError as e:
                    self.fault("lost", f"{name}: {e} ({why})")
                    continue
                if there != data:
                    self.fault("lost", f"{name}: {len(there)} bytes on disk of {len(data)} ({why})")
            self.get(name, why=why)

    def unplug(self):
        files = self.files[self.where]
        if files and self.rng.random() < 0.5:
            big = sorted(files, key=lambda n: len(files[n]))[-1]
            self.get(big, cut=True)
        else:
            self.put(cut=True)
        if not self.ok(["status"], "status after an unplug"):
            return
        while self.dirty:
            self.scratch(self.dirty.pop(), False)
        self.check_all("after an unplug")

    def trim(self):
        files, order = self.files[self.where], self.order[self.where]
        if self.where == "host":
            over = lambda: len(order) > HOST_FILES
        else:
            over = lambda: (len(order) > IMAGE_FILES or
                            sum(max(1, -(-len(files[n]) // 254)) for n in order) > IMAGE_BLOCKS)
        while order and over():
            name = order.pop(0)
            del files[name]
            self.scratch(name, True)

    def move(self):
        self.check_all("before leaving")
        while self.dirty:
            self.scratch(self.dirty.pop(), False)
        if self.where == "host":
            if self.ok(["cd", "soak.d64"], "cd soak.d64"):
                self.where = "image"
        else:
            if self.ok(["cd", ".."], "cd .."):
                self.where = "host"
        self.check_all("after entering")

    def soak(self):
        self.t0 = time.monotonic()
        self.start()
        end = self.t0 + self.a.minutes * 60
        every = self.a.minutes * 60 / max(1, self.a.unplugs)
        nextcut = self.t0 + every * self.rng.uniform(0.5, 1.0)
        ops = 0
        shown = self.t0
        while time.monotonic() < end or self.stats["unplugs"] < self.a.unplugs:
            if time.monotonic() >= nextcut and self.stats["unplugs"] < self.a.unplugs:
                before = self.stats["unplugs"]
                self.unplug()
                if self.stats["unplugs"] > before:
                    nextcut += every
                # A cut that came too late is tried again at once, but it
                # counts as a transfer: small files in the image end before
                # any kill lands, and the run must still move back to the host.
                ops += 1
                if ops % PHASE_OPS == 0:
                    self.move()
                continue
            files = self.files[self.where]
            if files and self.rng.random() < 0.5:
                self.get(self.rng.choice(list(files)))
            else:
                self.put()
                self.trim()
            ops += 1
            if time.monotonic() >= shown + 60:
                shown += 60
                print(f"{(time.monotonic() - self.t0) / 60:4.1f} min: {self.stats}", file=sys.stderr, flush=True)
            if ops % PHASE_OPS == 0:
                self.move()
            if time.monotonic() > end + 600:
                self.fault("hangs", "the unplugs did not all land within 10 minutes past the end")
                break
        # Last checks: both places, then the server ended as an operator would.
        while self.dirty:
            self.scratch(self.dirty.pop(), False)
        self.check_all("at the end")
        self.move()
        self.check_all("at the end")
        if self.where == "image":
            self.move()
        self.sampling = False
        self.server.send_signal(signal.SIGTERM)
        try:
            self.status = self.server.wait(10)
        except subprocess.TimeoutExpired:
            self.fault("hangs", "the server did not end on SIGTERM")
            self.server.kill()
            self.status = self.server.wait()
        with open(self.log, errors="replace") as f:
            lines = f.read().splitlines()
        self.lastline = lines[-1] if lines else ""
        image = os.path.join(self.disk, "soak.d64")
        copy = os.path.join(self.d, "check.d64")
        with open(image, "rb") as f, open(copy, "wb") as g:
            g.write(f.read())
        v = subprocess.run(["cc1541", "-V", copy], capture_output=True, text=True)
        self.cc1541 = (v.returncode, (v.stdout + v.stderr).strip().splitlines()[-1:])
        self.elapsed = time.monotonic() - self.t0

    def report(self):
        s = self.stats
        print(f"soak over {self.a.line}: {self.elapsed / 60:.1f} min, seed {self.a.seed}")
        print(f"transfers {s['transfers']} ({s['puts']} puts, {s['gets']} gets, "
              f"{s['bytes'] / 2**20:.1f} MiB), {s['scratches']} scratches, {s['checks']} full checks")
        print(f"unplugs {s['unplugs']} (the server logged {s['losses']} of them as a loss; "
              f"{s['late']} kills came after the end of the transfer and were not counted)")
        print(f"mismatches {s['mismatches']}, acknowledged files lost or changed {s['lost']}, "
              f"failed requests {s['failures']}, hangs {s['hangs']}")
        rss = [r for _, r in self.rss]
        second = [r for t, r in self.rss if 60 <= t < 120]
        lastmin = [r for t, r in self.rss if t >= self.rss[-1][0] - 60]
        mean = lambda xs: sum(xs) / len(xs) if xs else 0
        print(f"server RSS: start {rss[0]} KiB, max {max(rss)} KiB, end {rss[-1]} KiB; "
              f"mean of the second minute {mean(second):.0f} KiB, of the last minute "
              f"{mean(lastmin):.0f} KiB ({len(rss)} samples)")
        print(f"server ended with SIGTERM: exit {self.status}, last log line {self.lastline!r}")
        print(f"image: cc1541 -V exit {self.cc1541[0]} {self.cc1541[1]}, "
              f"{len(self.files['image'])} files left in it, all loaded back")
        for f in self.faults:
            print("  " + f)
        grew = mean(second) and mean(lastmin) > mean(second) * 1.1
        bad = (s["mismatches"] or s["lost"] or s["failures"] or s["hangs"] or self.status
               or self.lastline != "Terminated." or grew)
        return 1 if bad else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("build")
    ap.add_argument("--minutes", type=float, default=10)
    ap.add_argument("--unplugs", type=int, default=100)
    ap.add_argument("--line", choices=["pty", "tcp"], default="pty")
    ap.add_argument("--seed", type=int, default=int(time.time()))
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as d:
        s = Soak(a, d)
        try:
            s.soak()
        finally:
            if s.server.poll() is None:
                s.server.kill()
                s.server.wait()
        sys.exit(s.report())


if __name__ == "__main__":
    main()
