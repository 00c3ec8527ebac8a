#!/usr/bin/env python3
"""Generates the case tables and the character-class table of the UCS-2
string operations from the Unicode character database (UnicodeData.txt).

usage: nqs_gen_ctype.py <UnicodeData.txt> <output header>
"""
import sys

GC_ORDER = ["Cn", "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl", "No", "Pc",
            "Pd", "Ps", "Pe", "Pi", "Pf", "Po", "Sm", "Sc", "Sk", "So", "Zs", "Zl", "Zp",
            "Cc", "Cf", "Cs", "Co"]
BIDI_ORDER = ["", "L", "R", "AL", "EN", "ES", "ET", "AN", "CS", "NSM", "BN", "B", "S", "WS",
              "ON", "LRE", "LRO", "RLE", "RLO", "PDF", "LRI", "RLI", "FSI", "PDI"]

# Ranges of the case tables beyond the direct part (code points from U+0200).
LOWER_RANGES = [(0x0386, 0x03AB), (0x0401, 0x042F), (0x0490, 0x04CB), (0x1E00, 0x1FFC),
                (0xFF21, 0xFF3A)]
UPPER_RANGES = [(0x03AC, 0x03CE), (0x0430, 0x045F), (0x0491, 0x04CC), (0x1E00, 0x1FFC),
                (0xFF41, 0xFF5A)]

SPACE = set([0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0xA0, 0x1680, 0x2028, 0x202F, 0x3000] +
            list(range(0x2000, 0x200C)))


def load(path):
    gc = ["Cn"] * 0x10000
    bidi = [""] * 0x10000
    ccc = [0] * 0x10000
    upper = list(range(0x10000))
    lower = list(range(0x10000))
    first = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            p = line.rstrip("\n").split(";")
            cp = int(p[0], 16)
            if cp > 0xFFFF:
                continue
            name = p[1]
            if name.endswith(", First>"):
                first = cp
                continue
            lo = first if name.endswith(", Last>") else cp
            first = None
            for c in range(lo, cp + 1):
                gc[c] = p[2]
                bidi[c] = p[4]
                ccc[c] = int(p[3])
                if p[12]:
                    upper[c] = int(p[12], 16)
                if p[13]:
                    lower[c] = int(p[13], 16)
    return gc, bidi, ccc, upper, lower


def delta(frm, to):
    d = to - frm
    return d if -128 <= d <= 127 else 0


def record(c, gc, bidi, ccc):
    g = gc[c]
    m = 0
    if g == "Lu":
        m |= 0x0001
    if g == "Ll":
        m |= 0x0002
    if 0x30 <= c <= 0x39:
        m |= 0x0004
    if c in SPACE:
        m |= 0x0008
    if g[0] in "PS":
        m |= 0x0010
    if g in ("Cc", "Zl", "Zp"):
        m |= 0x0020
    if c in (0x09, 0x20):
        m |= 0x0040
    if 0x30 <= c <= 0x39 or 0x41 <= c <= 0x46 or 0x61 <= c <= 0x66:
        m |= 0x0080
    if g[0] == "L":
        m |= 0x0100
    if g[0] == "L" or g == "Nd":
        m |= 0x0200
    graph = g[0] in "LMNPS" or g == "Co"
    if graph:
        m |= 0x0400
    if graph or g == "Zs":
        m |= 0x0800
    if g == "Nd":
        m |= 0x1000
    if c < 0xA0:
        m |= 0x8000
    more = 0
    more |= 0x0001 if g[0] == "M" else 0
    more |= 0x0002 if g[0] == "S" else 0
    more |= 0x0004 if g[0] == "N" else 0
    more |= 0x0008 if g[0] == "Z" else 0
    more |= 0x0010 if g == "Lt" else 0
    more |= 0x0020 if g == "Co" else 0
    more |= 0x0040 if g == "Cs" else 0
    more |= 0x0080 if g == "Cn" else 0
    more |= 0x0100 if g == "Cf" else 0
    # Property codes: general category, bidirectional class, and whether the
    # character combines (canonical combining class above 0).
    return (m, GC_ORDER.index(g), BIDI_ORDER.index(bidi[c]) if bidi[c] in BIDI_ORDER else 0,
            more, 1 if ccc[c] else 0)


def main():
    gc, bidi, ccc, upper, lower = load(sys.argv[1])
    out = []
    w = out.append
    w("// Generated from the Unicode character database by nqs_gen_ctype.py. Do not edit.")
    w("#pragma once")
    w("#include <cstdint>")
    w("namespace nqs_ctype {")

    def direct(name, table):
        vals = [delta(c, table[c]) for c in range(0x200)]
        w("constexpr int8_t %s[512] = {%s};" % (name, ",".join(str(v) for v in vals)))

    def ranges(name, rs, table):
        for i, (lo, hi) in enumerate(rs):
            vals = [delta(c, table[c]) for c in range(lo, hi + 1)]
            w("constexpr int8_t %s_%d[%d] = {%s};" % (name, i, len(vals),
                                                     ",".join(str(v) for v in vals)))
        w("constexpr CaseRange %s[] = {%s, {0, 0, nullptr}};" % (
            name, ", ".join("{0x%04X, 0x%04X, %s_%d}" % (lo, hi, name, i)
                            for i, (lo, hi) in enumerate(rs))))

    w("struct CaseRange { uint16_t low; uint16_t high; const int8_t* delta; };")
    direct("kLowerDirect", lower)
    ranges("kLowerRanges", LOWER_RANGES, lower)
    direct("kUpperDirect", upper)
    ranges("kUpperRanges", UPPER_RANGES, upper)

    recs = [record(c, gc, bidi, ccc) for c in range(0x10000)]
    direct_set = []
    for c in range(0x200):
        if recs[c] not in direct_set:
            direct_set.append(recs[c])
    upper_set = []
    for c in range(0x200, 0x10000):
        if recs[c] not in upper_set:
            upper_set.append(recs[c])
    only_direct = [r for r in direct_set if r not in upper_set]
    if len(only_direct) > 46 or len(upper_set) > 256:
        sys.exit("nqs_gen_ctype: class records do not fit (%d, %d)" %
                 (len(only_direct), len(upper_set)))
    table = only_direct + [(0, 0, 0, 0, 0)] * (46 - len(only_direct)) + upper_set
    index = {}
    for i, r in enumerate(table):
        index.setdefault(r, i)
    upper_index = {r: 46 + i for i, r in enumerate(upper_set)}
    w("struct ClassRecord { uint16_t mask; uint8_t prop1; uint8_t prop2; uint16_t more;"
      " uint8_t prop3; };")
    w("constexpr ClassRecord kRecords[%d] = {%s};" % (
        len(table), ",".join("{0x%04X,%d,%d,0x%04X,%d}" % r for r in table)))
    w("constexpr uint8_t kDirect[512] = {%s};" % ",".join(
        str(index[recs[c]]) for c in range(0x200)))
    hi = []
    subs = []
    for h in range(256):
        blk = [upper_index[recs[c]] - 46 if c >= 0x200 else 0 for c in range(h << 8, (h + 1) << 8)]
        if h < 2:
            hi.append(0)
            continue
        if all(v == blk[0] for v in blk):
            hi.append(blk[0])
            continue
        if blk in subs:
            k = subs.index(blk)
        else:
            subs.append(blk)
            k = len(subs) - 1
        off = 512 + 256 * k
        if off > 0xFFFF:
            sys.exit("nqs_gen_ctype: block tables do not fit")
        hi.append(off)
    w("constexpr uint16_t kHigh[256] = {%s};" % ",".join(str(v) for v in hi))
    w("constexpr uint8_t kBlocks[%d] = {%s};" % (
        max(1, 256 * len(subs)), ",".join(str(v) for b in subs for v in b) or "0"))
    w("}  // namespace nqs_ctype")
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")


main()
