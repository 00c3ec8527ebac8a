#!/usr/bin/env python3
# Prints every section and entry of a stanza-style file as configparser reads it: one line
# "[section]" per section, then "key\tvalue" lines. Later duplicates win, as in the reader's
# last-value view.
import configparser
import sys

cp = configparser.ConfigParser(delimiters=("=",), comment_prefixes=("#",),
                               inline_comment_prefixes=None, strict=False,
                               interpolation=None, empty_lines_in_values=False)
cp.optionxform = str
with open(sys.argv[1], encoding="utf-8") as f:
    cp.read_file(f)
for section in cp.sections():
    print("[" + section + "]")
    for key, value in cp.items(section, raw=True):
        print(key + "\t" + value)
