#!/usr/bin/env python3
"""port.py: the server on a pseudo-terminal that is unplugged and replugged:
CPU ticks over 10 s while unplugged (with and without another descriptor of
the slave held open), and the time from a replug (a symbolic link re-pointed
at a new pty, as udev does) to the first answered request; and the server's
own pty (-d pty) once a client has come and gone: its wake-ups over 10 s
with nobody on the line, the time from the next open to its first answer,
and how soon a signal ends it in that state.
Usage: bench/port.py BUILD_DIR"""
import os, signal, statistics, subprocess, sys, tempfile, time, tty

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from spine import ticks  # noqa: E402


def recv(fd, n, timeout):
    """Like spine's, but a master whose slave nobody has opened yet reads EIO:
    that only means the server has not come back yet."""
    out = b""
    end = time.monotonic() + timeout
    while len(out) < n:
        if time.monotonic() > end:
            raise TimeoutError(f"got {len(out)} of {n} bytes")
        try:
            out += os.read(fd, n - len(out))
        except (BlockingIOError, OSError):
            time.sleep(0.001)
    return out


def openline():
    """A pty whose slave nobody holds: our end raw and non-blocking, and the
    slave's path for the server."""
    master, slave = os.openpty()
    path = os.ttyname(slave)
    os.close(slave)
    tty.setraw(master)
    os.set_blocking(master, False)
    return master, path


def waitlog(path, needle, timeout=5.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            with open(path, errors="replace") as f:
                if needle in f.read():
                    return True
        except FileNotFoundError:
            pass
        time.sleep(0.005)
    return False


def repoint(link, target):
    os.symlink(target, link + ".new")
    os.rename(link + ".new", link)


def unplugged(binary, holdslave):
    """CPU ticks of the server over 10 s after its line has hung up."""
    master, path = openline()
    held = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_CLOEXEC) if holdslave else -1
    with tempfile.TemporaryDirectory() as d:
        log = d + "/bench.log"
        env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        p = subprocess.Popen([binary, "-d", path, "-l", log], cwd=d, env=env)
        try:
            waitlog(log, "ready.\n")
            os.close(master)
            waitlog(log, "Port lost")
            t0 = ticks(p.pid)
            time.sleep(10)
            used = ticks(p.pid) - t0
            t = time.monotonic()
            p.terminate()
            status = p.wait(5)
            stop = time.monotonic() - t
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
    if held >= 0:
        os.close(held)
    return used, status, stop


def replugs(binary, rounds):
    """Seconds from each replug to the answer of a request sent at once, then
    the idle CPU ticks over 3 s and the exit status after SIGTERM."""
    master, path = openline()
    times = []
    with tempfile.TemporaryDirectory() as d:
        log, link = d + "/bench.log", d + "/port"
        os.symlink(path, link)
        env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        p = subprocess.Popen([binary, "-d", link, "-l", log], cwd=d, env=env)
        try:
            waitlog(log, "ready.\n")
            for _ in range(rounds):
                os.close(master)
                waitlog(log, "Port lost", 5)
                # The request goes out as soon as the new line exists.
                master, path = openline()
                repoint(link, path)
                t = time.monotonic()
                os.write(master, bytes([0x4F, 0x0F, 0x49, 0x00]))  # open 15 "I"
                recv(master, 1, 5.0)
                times.append(time.monotonic() - t)
                # The next loss must be logged afresh.
                with open(log, "w"):
                    pass
            t0 = ticks(p.pid)
            time.sleep(3)
            idle = ticks(p.pid) - t0
            p.terminate()
            status = p.wait(5)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
    os.close(master)
    return times, idle, status


def wakeups(pid):
    """Context switches of every thread so far: each wake-up of a wait is one."""
    n = 0
    for t in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{t}/status") as f:
            for line in f:
                if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                    n += int(line.split()[1])
    return n


def client(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_CLOEXEC)
    tty.setraw(fd)
    os.set_blocking(fd, False)
    return fd


def lost(path, n, timeout=5.0):
    """Waits until the log tells of n losses, and a moment after."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        with open(path, errors="replace") as f:
            if f.read().count("Port lost") >= n:
                break
        time.sleep(0.005)
    time.sleep(0.2)


def ownedidle(binary, rounds, sig):
    """Wake-ups over 10 s after each client has gone, seconds from each next
    open to its answer, then the exit status and milliseconds after sig."""
    idle, answers = [], []
    with tempfile.TemporaryDirectory() as d:
        log = d + "/bench.log"
        env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        p = subprocess.Popen([binary, "-d", "pty", "-l", log], cwd=d, env=env,
                             stdout=subprocess.PIPE, text=True)
        try:
            path = p.stdout.readline().split()[-1]
            for r in range(rounds + 1):
                t = time.monotonic()
                fd = client(path)
                os.write(fd, bytes([0x4F, 0x0F, 0x49, 0x00]))  # open 15 "I"
                recv(fd, 1, 5.0)
                if r:
                    answers.append(time.monotonic() - t)
                os.close(fd)
                lost(log, r + 1)
                if r == rounds:
                    break
                w0 = wakeups(p.pid)
                time.sleep(10)
                idle.append(wakeups(p.pid) - w0)
            t = time.monotonic()
            p.send_signal(sig)
            status = p.wait(5)
            stop = time.monotonic() - t
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
    return idle, answers, status, stop


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    binary = os.path.abspath(os.path.join(build, "vantord"))
    for hold in (False, True):
        used, status, stop = unplugged(binary, hold)
        print(f"unplugged, slave {'held' if hold else 'not held'}: {used} CPU ticks in 10 s; "
              f"SIGTERM: status {status} after {stop*1000:.0f} ms")
    times, idle, status = replugs(binary, 5)
    print(f"replug to first answer: median {statistics.median(times)*1000:.0f} ms, "
          f"max {max(times)*1000:.0f} ms over {len(times)} replugs; "
          f"idle afterwards: {idle} ticks in 3 s; SIGTERM: status {status}")
    for sig in (signal.SIGTERM, signal.SIGINT):
        idle, answers, status, stop = ownedidle(binary, 3, sig)
        print(f"-d pty after a client left: wake-ups in 10 s {idle}; next open to answer: "
              f"max {max(answers)*1000:.1f} ms over {len(answers)}; "
              f"{sig.name}: status {status} after {stop*1000:.0f} ms")


if __name__ == "__main__":
    main()
