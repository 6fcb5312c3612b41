#!/usr/bin/env python3
# imageseeds.py: writes the image fuzzer's seeds in the input format of
# image_fuzz.cpp: images built by cc1541 and cbmconvert (D64, D64 with error
# bytes, 40-track D64, D71, D81) and hostile D64s made here from them (a
# directory that loops, a directory whose last sector is off track 18, a
# 682-sector directory, file chains that loop, a cross-link, unfinished
# entries, a relative file and side sectors that lie), each with a script of
# requests that tours it.
#
#   imageseeds.py            writes the seeds into fuzz/image_corpus
#   imageseeds.py DIR        writes them into DIR instead
import os
import subprocess
import sys
import tempfile

# Operations of image_fuzz.cpp, in its order.
(ENTER, LISTING, RAWLIST, LOAD, SAVE, REPLACE, SCRATCH, INIT, VALIDATE, LEAVE, OPENSAVE, WRITE,
 READ, CLOSE, STATUS, OPENANY, OPENREAD, OPENREPLACE) = range(18)
RELOPEN, POSITION, RELWRITE = 24, 25, 26
# Name bytes: an entry of the image's directory by index, its first letter
# and a star, or with its type; or one of the pool's names.
def entry(i): return i
def firststar(i): return 0x40 | i
def withtype(i): return 0x80 | i
A, NEW, STAR, QUERY, BSTAR, EMPTY, XSEQ, LONG = (0xC0 + k for k in range(8))
ALL = 0xF0  # a read length byte: everything
# Header bits.
FORMATS = {"d64": 0, "d64e": 1, "d64x": 2, "d64xe": 3, "d71": 4, "d71e": 5, "d81": 6, "d81e": 7}
READONLY, OUTSIDE = 8, 16


def tour(n):
    """Listings, loads of the first n entries, a save, a replace, a scratch,
    the disk commands, leaving and entering again."""
    s = [LISTING, ALL, RAWLIST, 0]
    for i in range(min(n, 4)):
        s += [LOAD, ALL, entry(i)]
    s += [LOAD, ALL, firststar(0), LOAD, 10, withtype(0)]
    s += [SAVE, 40, NEW, LOAD, ALL, NEW, REPLACE, 100, entry(0), SCRATCH, 0, entry(1)]
    s += [INIT, 0, VALIDATE, 0, STATUS, 0, LISTING, ALL, LEAVE, 0, LISTING, ALL, ENTER, 2,
          LISTING, 1, STAR, LEAVE, 2]
    return s


def readonly_tour(n):
    """A tour without changes, so that every closed file must survive."""
    s = [LISTING, ALL, RAWLIST, 1]
    for i in range(min(n, 8)):
        s += [LOAD, ALL, entry(i)]
    s += [SAVE, 1, NEW, SAVE, 70, entry(0), OPENSAVE, 0, A, WRITE, 1, 200, WRITE, 1, 200,
          CLOSE, 2, LISTING, ALL, INIT, 0, VALIDATE, 0, LOAD, ALL, A]
    return s


def seed(fmt, script, image):
    """The input: header, script, then every sector of the image that is not
    all zeros as its index (two bytes, low first) and its 256 bytes."""
    head = FORMATS[fmt] if isinstance(fmt, str) else fmt
    assert len(script) < 256
    out = bytearray([head, len(script)] + script)
    for k in range(0, len(image), 256):
        sector = bytes(image[k:k + 256])
        if any(sector):
            out += bytes([(k // 256) & 0xFF, k // 256 >> 8]) + sector.ljust(256, b"\0")
    return bytes(out)


# ---------------------------------------------------------------- geometry

def spt(t, kind=64):
    if kind == 81:
        return 40
    z = t - 35 if t > 35 else t
    return 21 if z <= 17 else 19 if z <= 24 else 18 if z <= 30 else 17


def off(t, s, kind=64):
    return (sum(spt(i, kind) for i in range(1, t)) + s) * 256


def setfree(img, t, s, free):
    e = 0x16500 + 4 * t
    bit = 1 << (s % 8)
    was = img[e + 1 + s // 8] & bit
    if bool(was) == free:
        return
    img[e + 1 + s // 8] ^= bit
    img[e] += 1 if free else -1


def dirsectors(img):
    out, t, s = [], 18, 1
    while t and (t, s) not in out:
        out.append((t, s))
        t, s = img[off(t, s)], img[off(t, s) + 1]
    return out


def slots(img):
    for t, s in dirsectors(img):
        for e in range(8):
            yield off(t, s) + 32 * e


# ---------------------------------------------------------------- builders

def noise(n, seed):
    out = bytearray()
    for _ in range(n):
        seed = (seed * 1103515245 + 12345) & 0xFFFFFFFF
        out.append((seed >> 16) & 0xFF)
    return bytes(out)


def sources(tmp, count):
    names = []
    for i in range(count):
        name = f"f{i:02d}.prg"
        with open(os.path.join(tmp, name), "wb") as f:
            f.write(b"\x01\x08" + noise(30 + 97 * i % 600, i + 1))
        names.append(name)
    with open(os.path.join(tmp, "notes.seq"), "wb") as f:
        f.write(b"SOME NOTES\rAND MORE")
    return names


def run(tmp, *cmd):
    subprocess.run(cmd, cwd=tmp, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def cc1541(tmp, out, files, *extra):
    cmd = ["cc1541", "-q", "-n", "fuzz disk", "-i", "ab 2a", *extra]
    for f in files:
        cmd += ["-f", f.split(".")[0]] + (["-T", "SEQ"] if f.endswith(".seq") else []) + ["-w", f]
    run(tmp, *cmd, out)
    with open(os.path.join(tmp, out), "rb") as f:
        return bytearray(f.read())


def cbmconvert(tmp, out, flag, files):
    path = os.path.join(tmp, out)
    if os.path.exists(path):
        os.remove(path)
    run(tmp, "cbmconvert", flag, out, "-n", *files)
    with open(path, "rb") as f:
        return bytearray(f.read())


# ---------------------------------------------------------------- hostile

def dir_off_track(img, t, s):
    """Moves the last directory sector of a two-sector directory to t/s,
    keeping the BAM consistent: a sound image."""
    (ft, fs), (lt, ls) = dirsectors(img)[-2:]
    img[off(t, s):off(t, s) + 256] = img[off(lt, ls):off(lt, ls) + 256]
    img[off(lt, ls):off(lt, ls) + 256] = bytes(256)
    img[off(ft, fs)], img[off(ft, fs) + 1] = t, s
    setfree(img, lt, ls, True)
    setfree(img, t, s, False)
    return img


def dir_loop(img):
    img[off(18, 1)], img[off(18, 1) + 1] = 18, 1
    return img


def dir682(blank):
    """Every sector but the BAM and one file's is a directory sector, all
    allocated: a legal chain and a consistent BAM. Each sector holds an empty
    partition entry (no chain, no blocks), so that a scratch of every entry
    touches all 681 sectors."""
    img = bytearray(blank)
    data = (35, 16)
    order = [(18, s) for s in range(1, 19)]
    for t in list(range(17, 0, -1)) + list(range(19, 36)):
        order += [(t, s) for s in range(spt(t)) if (t, s) != data]
    assert len(order) == 681
    for i, (t, s) in enumerate(order):
        nt, ns = order[i + 1] if i + 1 < len(order) else (0, 0xFF)
        img[off(t, s):off(t, s) + 256] = bytes([nt, ns]) + bytes(254)
        name = b"p%03d" % i
        img[off(t, s) + 2:off(t, s) + 32] = bytes([0x85, 0, 0]) + name + b"\xa0" * (16 - len(name)) + bytes(11)
    for t in range(1, 36):
        for s in range(spt(t)):
            setfree(img, t, s, False)
    last = off(*order[-1]) + 32
    img[last + 2:last + 32] = bytes([0x82, 35, 16]) + b"a" + b"\xa0" * 15 + bytes(9) + b"\x01\x00"
    img[off(*data):off(*data) + 256] = bytes([0, 5]) + b"\x01\x08hi" + bytes(250)
    return img


def file_loop(img, first=True):
    """The first entry's chain loops: onto itself, or its second sector back
    onto its first."""
    e = next(slots(img))
    t, s = img[e + 3], img[e + 4]
    if not first:
        t, s = img[off(t, s)], img[off(t, s) + 1]
    img[off(t, s)], img[off(t, s) + 1] = img[e + 3], img[e + 4]
    return img


def cross_link(img):
    a, b = list(slots(img))[:2]
    img[b + 3], img[b + 4] = img[a + 3], img[a + 4]
    return img


def unfinished_replace(img):
    """The first entry has a replacement under way (bit 5) whose new chain is
    a block allocated for it, as a server killed during @ leaves it."""
    e = next(slots(img))
    img[e + 2] |= 0x20
    img[e + 0x1C], img[e + 0x1D] = 34, 0
    img[off(34, 0):off(34, 0) + 256] = bytes([0, 3, 0x41]) + bytes(253)
    setfree(img, 34, 0, False)
    return img


def splat(img, i):
    e = list(slots(img))[i]
    img[e + 2] &= 0x7F
    return img


def rel_file(img, lie=None):
    """A relative file RECS of five 100-byte records in 35/0 and 35/1, its
    side sector in 35/2, in the first free slot; lie makes the side sector
    lie: its record length, a data pointer into the BAM, a loop."""
    recs = b"".join(bytes([0x41 + i]) * 10 + bytes(90) for i in range(5))
    img[off(35, 0):off(35, 0) + 256] = bytes([35, 1]) + recs[:254]
    img[off(35, 1):off(35, 1) + 256] = bytes([0, 1 + 246]) + recs[254:].ljust(254, b"\0")
    ss = bytes([0, 19, 0, 100, 35, 2]) + bytes(10) + bytes([35, 0, 35, 1])
    img[off(35, 2):off(35, 2) + 256] = ss.ljust(256, b"\0")
    e = next(e for e in slots(img) if img[e + 2] == 0)
    img[e + 2:e + 32] = bytes([0x84, 35, 0]) + b"RECS" + b"\xa0" * 12 + bytes([35, 2, 100]) + bytes(6) + bytes([3, 0])
    for s in range(3):
        setfree(img, 35, s, False)
    ss = off(35, 2)
    if lie == "length":
        img[ss + 3] = 99
    elif lie == "bam":
        img[ss + 18], img[ss + 19] = 18, 0
    elif lie == "loop":
        img[ss], img[ss + 1] = 35, 2
    return img


def rel_tour(i):
    """Opens the relative file (entry i) by name and with lengths, positions,
    reads and writes it, grows it past its side sector, and lists it."""
    return [RELOPEN, 0, entry(i), 100, POSITION, 0, 3, 0, 1, READ, 2, ALL, RELWRITE, 0, 20,
            POSITION, 0, 200, 0, 5, RELWRITE, 0, 40, POSITION, 1, 2, 0, 0, RELOPEN, 1, entry(i), 7,
            RELWRITE, 1, 63, READ, 3, ALL, CLOSE, 2, RAWLIST, 0, LISTING, ALL, RELOPEN, 2, NEW, 30,
            POSITION, 2, 0x30, 1, 2, RELWRITE, 2, 9, CLOSE, 4, SCRATCH, 0, NEW]


def error_bytes(img, sectors):
    return img + bytes([1] * (sectors - 5) + [5, 1, 2, 1, 9])


# ---------------------------------------------------------------- seeds

def seeds():
    out = {}
    with tempfile.TemporaryDirectory() as tmp:
        files = sources(tmp, 16)
        few = files[:3] + ["notes.seq"]
        blank = cc1541(tmp, "blank.d64", [])
        d64 = cc1541(tmp, "few.d64", few)
        out["cc1541-d64"] = seed("d64", tour(4), d64)
        out["cc1541-d64-readonly-bit"] = seed(FORMATS["d64"] | READONLY, tour(4), d64)
        out["cc1541-d64-outside"] = seed(FORMATS["d64"] | OUTSIDE, [ENTER, 0] + tour(4), d64)
        out["cc1541-d64-errorbytes"] = seed("d64e", tour(4), error_bytes(bytearray(d64), 683))
        out["cc1541-d64-40track"] = seed("d64x", tour(4), cc1541(tmp, "forty.d64", few, "-4"))
        out["cc1541-d81"] = seed("d81", tour(4), cc1541(tmp, "few.d81", few))
        out["cbmconvert-d64"] = seed("d64", tour(4), cbmconvert(tmp, "cbm.d64", "-D4", few))
        out["cbmconvert-d71"] = seed("d71", tour(4), cbmconvert(tmp, "cbm.d71", "-D7", few))
        out["cbmconvert-d81"] = seed("d81e", tour(4),
                                     error_bytes(cbmconvert(tmp, "cbm.d81", "-D8", few), 3200))
        out["blank-d64"] = seed("d64", [SAVE, 2, A, SAVE, 255, NEW, LISTING, ALL, SCRATCH, 0, STAR,
                                        LISTING, ALL], blank)

        # Sixteen files: the directory's two sectors are full, so the next
        # save needs a third one, linked from the last.
        full = cc1541(tmp, "full.d64", files)
        out["full-d64"] = seed("d64", readonly_tour(16), full)
        out["dir-last-17-1"] = seed("d64", readonly_tour(16), dir_off_track(bytearray(full), 17, 1))
        out["dir-last-17-19"] = seed("d64", readonly_tour(16), dir_off_track(bytearray(full), 17, 19))
        out["dir-loop"] = seed("d64", [LISTING, ALL, RAWLIST, 0, LOAD, ALL, entry(5), SAVE, 1, NEW,
                                       SCRATCH, 0, NEW], dir_loop(bytearray(d64)))
        out["dir-682"] = seed("d64", [SCRATCH, 0, STAR, LISTING, 0x20, SAVE, 1, NEW, LISTING, ALL],
                              dir682(blank))
        out["file-loop-self"] = seed("d64", [LOAD, ALL, entry(0), LISTING, ALL, SAVE, 1, NEW,
                                             SCRATCH, 0, entry(0), LISTING, ALL],
                                     file_loop(bytearray(d64)))
        out["file-loop-back"] = seed("d64", [LOAD, ALL, entry(0), REPLACE, 3, entry(0), LISTING, ALL],
                                     file_loop(cc1541(tmp, "big.d64", ["f15.prg", "f14.prg"]), False))
        out["cross-link"] = seed("d64", [LOAD, ALL, entry(1), SCRATCH, 0, entry(0), LOAD, ALL,
                                         entry(1), SAVE, 3, NEW], cross_link(bytearray(d64)))
        out["unfinished-replace"] = seed("d64", [LISTING, ALL, REPLACE, 5, entry(0), LOAD, ALL,
                                                 entry(0), LISTING, ALL],
                                         unfinished_replace(bytearray(d64)))
        out["splat"] = seed("d64", [LISTING, ALL, LOAD, ALL, entry(1), REPLACE, 2, entry(1),
                                    SCRATCH, 0, entry(1), LISTING, ALL], splat(bytearray(d64), 1))
        # A save whose entry is scratched while it is open, and a read of a
        # channel that is saving.
        out["scratch-open-save"] = seed("d64", [OPENSAVE, 0, A, WRITE, 1, 1, SCRATCH, 0, A,
                                                OPENSAVE, 1, NEW, WRITE, 1, 40, WRITE, 2, 1,
                                                CLOSE, 3, CLOSE, 2, LOAD, ALL, NEW], d64)
        out["read-saving-channel"] = seed("d64", [OPENSAVE, 0, A, WRITE, 1, 1, READ, 2, ALL,
                                                  CLOSE, 2, STATUS, 0], d64)
        # Relative files: one in a D64, its side sector lying three ways; one
        # made and grown in a D71 and a D81.
        n = len(few)
        out["rel-d64"] = seed("d64", rel_tour(n), rel_file(bytearray(d64)))
        for lie in ("length", "bam", "loop"):
            out["rel-d64-" + lie] = seed("d64", rel_tour(n), rel_file(bytearray(d64), lie))
        made = [RELOPEN, 0, NEW, 254, POSITION, 0x40, 0xD0, 2, 1, RELWRITE, 0, 5, POSITION, 0, 1, 0, 0,
                READ, 2, ALL, CLOSE, 2, RELOPEN, 0, NEW, 0, LISTING, ALL, VALIDATE, 0]
        out["rel-made-d71"] = seed("d71", made, cbmconvert(tmp, "cbm.d71", "-D7", few))
        out["rel-made-d81"] = seed("d81", made, cbmconvert(tmp, "cbm.d81", "-D8", few))
    return out


def main():
    dest = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "image_corpus")
    os.makedirs(dest, exist_ok=True)
    for name, data in seeds().items():
        with open(os.path.join(dest, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
