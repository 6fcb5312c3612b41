#!/usr/bin/env python3
"""spine.py: idle CPU, peak memory and channel-15 read turnaround of the real
server on a pseudo-terminal. Usage: bench/spine.py BUILD_DIR"""
import os, select, statistics, subprocess, sys, tempfile, time, tty


def crc8(data, c=0):
    for b in data:
        c ^= b
        for _ in range(8):
            c = (c >> 1) ^ 0x8C if c & 1 else c >> 1
    return c


def recv(fd, n, timeout=2.0):
    out = b""
    end = time.monotonic() + timeout
    while len(out) < n:
        left = end - time.monotonic()
        if left <= 0:
            raise TimeoutError(f"got {len(out)} of {n} bytes")
        r, _, _ = select.select([fd], [], [], left)
        if r:
            out += os.read(fd, n - len(out))
    return out


def ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        rest = f.read().rsplit(")", 1)[1].split()
    return int(rest[11]) + int(rest[12])


def hwm(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def openline():
    """A pty pair with our end raw and non-blocking; gives our end and the
    device path for the server."""
    master, slave = os.openpty()
    tty.setraw(master)
    os.set_blocking(master, False)
    return master, os.ttyname(slave)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    binary = os.path.abspath(os.path.join(build, "vantord"))
    master, path = openline()
    with tempfile.TemporaryDirectory() as d:
        env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        p = subprocess.Popen([binary, "-d", path, "-l", d + "/bench.log"], cwd=d, env=env)
        time.sleep(0.5)
        t0 = ticks(p.pid)
        time.sleep(10)
        idle = ticks(p.pid) - t0
        # Open channel 15, then time 255-byte reads of the status line.
        os.write(master, bytes([0x4F, 0x0F, 0x00]))
        recv(master, 1)
        req = bytes([0x52, 0x0F, 0xFF, 0x00, 0x00])
        times = []
        for _ in range(2000):
            t = time.perf_counter()
            os.write(master, req)
            head = recv(master, 3)
            n = 0xFFFF - (head[1] | head[2] << 8)
            recv(master, n + 1)
            times.append(time.perf_counter() - t)
        peak = hwm(p.pid)
        p.terminate()
        p.wait(5)
    print(f"idle CPU over 10 s: {idle} ticks")
    print(f"peak RSS while serving: {peak} KiB")
    print(f"255-byte read of channel 15: median {statistics.median(times)*1e6:.0f} us, "
          f"p90 {sorted(times)[int(len(times)*0.9)]*1e6:.0f} us over {len(times)} requests")


if __name__ == "__main__":
    main()
