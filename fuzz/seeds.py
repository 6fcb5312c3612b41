#!/usr/bin/env python3
# seeds.py: writes the fuzzer's seed corpus (fuzz/corpus): valid requests of
# every kind, plain and CRC-framed, in the input format of loop_fuzz.cpp.
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))
from spine import crc8  # noqa: E402


def framed(req, crc, trailer=True):
    req = bytes(req)
    if crc:
        req = bytes([req[0] | 0x80]) + req[1:]
        return req + bytes([crc8(req), 0])
    return req + (b"\0" if trailer else b"")


def openreq(ch, name, crc):
    return framed(bytes([0x4F, ch]) + name + b"\0", crc, trailer=False)


def readreq(ch, n, crc):
    return framed([0x52, ch, n & 0xFF, n >> 8], crc)


def writereq(ch, data, crc):
    n = len(data)
    head = framed([0x57, ch, n & 0xFF, n >> 8], crc)
    return head + data + (bytes([crc8(data[:255] if ch == 15 else data)]) if crc else b"") + b"\0"


def closereq(ch, crc):
    return framed([0x43, ch], crc)


def seeds():
    s = {}
    for crc in (False, True):
        k = "crc" if crc else "plain"
        s[f"save-load-{k}"] = (openreq(1, b"HELLO", crc) + writereq(1, b"\x01\x08hi", crc)
                               + closereq(1, crc) + openreq(0, b"HELLO", crc)
                               + readreq(0, 2, crc) + readreq(0, 0, crc) + closereq(0, crc))
        s[f"replace-{k}"] = (openreq(1, b"A", crc) + writereq(1, b"old", crc) + closereq(1, crc)
                             + openreq(1, b"@0:A", crc) + writereq(1, b"new", crc)
                             + closereq(1, crc) + openreq(1, b"@0:A", crc) + writereq(1, b"x", crc))
        s[f"seq-{k}"] = (openreq(2, b"DATA,S,W", crc) + writereq(2, bytes(range(256)), crc)
                         + readreq(2, 10, crc) + openreq(3, b"DATA,S,R", crc)
                         + readreq(3, 100, crc) + readreq(3, 300, crc))
        s[f"listing-{k}"] = (openreq(0, b"$", crc) + readreq(0, 40, crc) + openreq(0, b"$=P", crc)
                             + readreq(0, 255, crc) + openreq(2, b"$*=P", crc) + readreq(2, 0, crc)
                             + openreq(1, b"$", crc) + openreq(0, b"$//TMP/:*", crc))
        s[f"status-{k}"] = (openreq(15, b"I", crc) + readreq(15, 255, crc) + readreq(15, 10, crc)
                            + closereq(15, crc) + readreq(15, 5, crc))
        s[f"dirs-{k}"] = (openreq(15, b"MD:SUB", crc) + openreq(15, b"CD:SUB", crc)
                          + openreq(1, b"F", crc) + closereq(1, crc)
                          + openreq(15, b"CD\x5f", crc) + openreq(15, b"S:SUB/:F", crc)
                          + openreq(15, b"RD:SUB", crc) + openreq(0, b"/SUB/:*", crc))
        s[f"commands-{k}"] = (writereq(15, b"I\r", crc) + openreq(15, b"", crc)
                              + writereq(15, b"UJ", crc) + writereq(15, b"C\xd0\x00\x02", crc)
                              + writereq(15, b"V", crc) + writereq(15, b"X" * 300, crc)
                              + writereq(15, b"", crc) + readreq(15, 255, crc))
        s[f"refusals-{k}"] = (writereq(4, b"no", crc) + readreq(4, 8, crc) + closereq(9, crc)
                              + openreq(1, b"A*", crc) + openreq(3, b"0:", crc)
                              + openreq(0, b"0:NOSUCH/FILE", crc) + openreq(15, b"N" * 255, crc))
    # Framing faults: wrong CRCs, a stray byte, a cut request.
    s["faults"] = (b"\xcf\x0f\x49\x00\xd4\x00" + b"\xd2\x0f\xff\x00\xd9\x00" + b"\xc3\x02\x5c\x00"
                   + b"\xd7\x0f\x01\x00\x00\x00" + b"\x41\x00\x63" + b"\x52\x00")
    s["name255-crc"] = openreq(15, b"N" * 255, True) + openreq(1, b"@0:" + b"Q" * 252, True)
    out = {}
    for name, data in s.items():
        out[name] = b"\x00" + data
    # The same requests under --crc-only, and with the line held up.
    out["crconly-mixed"] = b"\x01" + s["save-load-plain"] + s["save-load-crc"]
    out["heldup-read"] = b"\x02" + bytes([40, 0]) + s["seq-crc"]
    out["late-drain"] = b"\x04\x02" + s["status-crc"]
    return out


def main():
    dest = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus")
    os.makedirs(dest, exist_ok=True)
    for name, data in seeds().items():
        with open(os.path.join(dest, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
