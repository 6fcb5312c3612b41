#!/usr/bin/env python3
# tapeseeds.py: writes the tape fuzzer's seeds, T64 containers laid out as
# tape writers do: sound ones, ones with the wrong end addresses seen on real
# tapes, and hostile ones (offsets past the end or inside the directory,
# entries on the same data, counts past the directory).
#
#   tapeseeds.py            writes the seeds into fuzz/tape_corpus
#   tapeseeds.py DIR        writes them into DIR instead
import os
import struct
import sys


def tape(entries, slots=None, used=None, tail=b""):
    """entries: (name, start, data, end or None, offset or None, kind)."""
    slots = len(entries) if slots is None else slots
    used = sum(1 for e in entries if e[5]) if used is None else used
    head = b"C64 tape image file".ljust(32, b"\0")
    head += struct.pack("<HHHH", 0x101, slots, used, 0) + b"FUZZ TAPE".ljust(24, b" ")
    base = 64 + 32 * max(slots, len(entries))
    dirbytes, data = b"", b""
    for name, start, payload, end, off, kind in entries:
        end = start + len(payload) if end is None else end
        off = base + len(data) if off is None else off
        dirbytes += struct.pack("<BBHHHI4s", kind, 0x82, start, end & 0xFFFF, 0, off, b"\0" * 4)
        dirbytes += name.ljust(16, b" ")
        data += payload
    return head + dirbytes.ljust(32 * max(slots, len(entries)), b"\0") + data + tail


def payload(n, seed):
    return bytes((i * 7 + seed * 31) % 253 for i in range(n))


SEEDS = {
    "one": tape([(b"HELLO", 0x0801, payload(200, 1), None, None, 1)]),
    "several": tape([(b"A", 0x0801, payload(300, 2), None, None, 1),
                     (b"", 0, b"", 0, 0, 0),
                     (b"B", 0x1000, payload(600, 3), None, None, 1)]),
    "wrongend": tape([(b"GAME", 0x0801, payload(900, 4), 0xC3C6, None, 1),
                      (b"NEXT", 0x2000, payload(100, 5), 0x2000, None, 1)]),
    "padded": tape([(b"PAD", 0x0801, payload(100, 6), 0x0801 + 60, None, 1)], tail=b"\0" * 40),
    "pastend": tape([(b"A", 0x0801, payload(50, 7), None, None, 1),
                     (b"B", 0x0801, b"", None, 1 << 24, 1)]),
    "indir": tape([(b"A", 0x0801, payload(50, 8), None, 40, 1)]),
    "shared": tape([(b"A", 0x0801, payload(50, 9), None, None, 1),
                    (b"B", 0x0801, b"", None, 128, 1)]),
    "manyslots": (lambda t: t[:0x22] + b"\xff\xff" + t[0x24:])(tape([(b"A", 0x0801, payload(50, 10), None, None, 1)])),
    "usedpast": tape([(b"A", 0x0801, payload(50, 11), None, None, 1)], used=40),
    "topofmemory": tape([(b"TOP", 0xFFF0, payload(64, 12), 0, None, 1)]),
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "tape_corpus")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
