#!/usr/bin/env python3
"""Lists the Cantonese-only characters the pinyin dictionary demotes.

Usage: cantonese_only.py <Unihan_Readings.txt[.bz2]> <output>

A character counts as Cantonese-only when Unihan gives it a Cantonese reading
(kCantonese) and it is not among the 8,105 characters of the Table of General
Standard Chinese Characters (kTGHZ2013). Writes one character per line, in
code point order, through a temporary file renamed into place.
"""
import bz2
import os
import sys
import tempfile


def main():
    source, target = sys.argv[1], sys.argv[2]
    opener = bz2.open if source.endswith(".bz2") else open
    cantonese, standard = set(), set()
    with opener(source, "rt", encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) != 3 or not fields[0].startswith("U+"):
                continue
            if fields[1] == "kCantonese":
                cantonese.add(int(fields[0][2:], 16))
            elif fields[1] == "kTGHZ2013":
                standard.add(int(fields[0][2:], 16))
    folder = os.path.dirname(os.path.abspath(target))
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=".cantonese_only.")
    with os.fdopen(fd, "w", encoding="utf-8") as out:
        for cp in sorted(cantonese - standard):
            out.write(chr(cp) + "\n")
        out.flush()
        os.fsync(out.fileno())
    os.replace(tmp, target)


if __name__ == "__main__":
    main()
