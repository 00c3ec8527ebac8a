#!/usr/bin/env python3
"""Writes seed inputs of the text library's fuzz target: table files and a
catalogue from the build, and texts in several code sets.

usage: nqs_fuzz_seeds.py <codeset dir> <catalogue file> <output dir>
"""
import os
import sys

codesets, catalogue, out = sys.argv[1:4]
os.makedirs(out, exist_ok=True)


def seed(name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)


texts = {
    "UTF-8": "caf\u00e9 \u20ac \u4e2d\u6587 \U0001F600 / \\ abc".encode("utf-8"),
    "CP1252": "caf\u00e9 \u20ac fa\u00e7ade".encode("cp1252"),
    "CP932": "\u8868\u793a \\ \u3042".encode("cp932"),
    "EUC-JP": "\u65e5\u672c\u8a9e \u3042".encode("euc_jp"),
    "GB18030": "\u4e2d\u6587 \u20ac \U0001F600".encode("gb18030"),
    "CP037": "HELLO, world".encode("cp037"),
}
names = ["UTF-8", "CP1252", "ISO-8859-2", "CP037", "CP932", "EUC-JP", "GB18030", "CP939"]
for i, n in enumerate(names):
    t = texts.get(n, b"plain text")
    seed("text_%s" % n, bytes([0, i]) + t + b"\x82\xff\xc3")
seed("name_ok", b"\x01windows-1252\x00caf\xe9")
seed("name_bad", b"\x01../../etc/passwd\x00x")
with open(catalogue, "rb") as f:
    seed("catalogue", b"\x02" + f.read())
for table in ["CP1252", "CP037", "CP932", "GB18030", "CP939"]:
    with open(os.path.join(codesets, table), "rb") as f:
        data = f.read()
    text = texts.get(table, b"abc \x82\xa0 \x0e\x45\x41\x0f \x81\x30\x81\x30")
    seed("table_%s" % table, b"\x03" + len(data).to_bytes(4, "little") + data + text)
