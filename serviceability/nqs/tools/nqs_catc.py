#!/usr/bin/env python3
"""Compiles a message source into a binary message catalogue.

Source (UTF-8), one item a line:
    $ comment               (also any line starting with "$ " or "$$")
    $set N                  following messages belong to set N
    $delset N               writes set N as a deleted record
    N text                  message N of the current set; the text runs to the
                            end of the line, with \\n \\t \\\\ \\xHH escapes; a line
                            ending in a backslash continues on the next line

usage: nqs_catc.py <source> <catalogue>
"""
import struct
import sys


def unescape(text, where):
    out = bytearray()
    i = 0
    raw = text.encode("utf-8")
    while i < len(raw):
        c = raw[i]
        if c != 0x5C:
            out.append(c)
            i += 1
            continue
        i += 1
        if i >= len(raw):
            break
        e = chr(raw[i])
        i += 1
        if e == "n":
            out += b"\n"
        elif e == "t":
            out += b"\t"
        elif e == "r":
            out += b"\r"
        elif e == "\\":
            out += b"\\"
        elif e == "x":
            out.append(int(raw[i:i + 2], 16))
            i += 2
        else:
            sys.exit("%s: unknown escape \\%s" % (where, e))
    if 0 in out:
        sys.exit("%s: a message may not hold a NUL" % where)
    return bytes(out)


def parse(path):
    sets = {}
    deleted = set()
    current = None
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        where = "%s:%d" % (path, i + 1)
        i += 1
        while line.endswith("\\") and not line.endswith("\\\\") and i < len(lines):
            line = line[:-1] + lines[i]
            i += 1
        if not line.strip():
            continue
        if line.startswith("$set"):
            current = int(line.split()[1])
            sets.setdefault(current, {})
            continue
        if line.startswith("$delset"):
            deleted.add(int(line.split()[1]))
            continue
        if line.startswith("$"):
            continue
        num, _, text = line.partition(" ")
        if current is None:
            sys.exit("%s: message before $set" % where)
        n = int(num)
        if n < 1 or n in sets[current]:
            sys.exit("%s: bad or repeated message number %d" % (where, n))
        sets[current][n] = unescape(text, where)
    return sets, deleted


def build(sets, deleted):
    if not sets:
        sys.exit("nqs_catc: no sets")
    numbers = sorted(set(sets) | deleted)
    header = 28
    records = header
    data = header + 28 * len(numbers)
    body = bytearray()
    recs = bytearray()
    for k, s in enumerate(numbers):
        msgs = sets.get(s, {})
        index = bytearray()
        texts = bytearray()
        for n in sorted(msgs):
            index += struct.pack(">III", n, len(texts), 0)
            texts += msgs[n] + b"\0"
        index_off = data + len(body)
        body += index
        text_off = data + len(body)
        body += texts
        nxt = records + 28 * (k + 1) if k + 1 < len(numbers) else 0
        recs += struct.pack(">IIIIIII", s, nxt, index_off, text_off, len(texts), len(msgs),
                            1 if s in deleted else 0)
    live = len([s for s in numbers if s not in deleted])
    head = b"*nazgul*" + struct.pack(">IIIII", 1, 0, 0, live, records)
    return head + bytes(recs) + bytes(body)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sets, deleted = parse(sys.argv[1])
    out = build(sets, deleted)
    with open(sys.argv[2], "wb") as f:
        f.write(out)


main()
