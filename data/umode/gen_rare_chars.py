#!/usr/bin/env python3
"""Builds U mode's rare-character table from Unihan's readings.

Usage: gen_rare_chars.py <Unihan_Readings.txt[.bz2]> <output.tsv>

Takes the characters of the CJK extension blocks that have a kMandarin
reading and writes one "<code>\t<character>" line per reading, the code being
the reading without tone marks in lower-case ASCII (ü written v), sorted by
code and then by code point. The output is written to a temporary file and
renamed into place.
"""
import bz2
import os
import sys
import tempfile
import unicodedata

# CJK Unified Ideographs Extension A, and B onwards (planes 2 and 3) less the
# compatibility ideographs supplement.
def in_extension(cp):
    if 0x3400 <= cp <= 0x4DBF:
        return True
    return 0x20000 <= cp <= 0x3FFFF and not 0x2F800 <= cp <= 0x2FA1F


def to_code(reading):
    out = []
    for ch in unicodedata.normalize("NFD", reading.lower()):
        if ch in ("\u0308",):  # diaeresis: u + ¨ is ü
            if out and out[-1] == "u":
                out[-1] = "v"
            continue
        if unicodedata.combining(ch):
            continue
        if "a" <= ch <= "z":
            out.append(ch)
        else:
            return ""
    return "".join(out)


def main():
    source, target = sys.argv[1], sys.argv[2]
    opener = bz2.open if source.endswith(".bz2") else open
    entries = set()
    with opener(source, "rt", encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) != 3 or fields[1] != "kMandarin" or not fields[0].startswith("U+"):
                continue
            cp = int(fields[0][2:], 16)
            if not in_extension(cp):
                continue
            for reading in fields[2].split():
                code = to_code(reading)
                if code:
                    entries.add((code, cp))
    folder = os.path.dirname(os.path.abspath(target))
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=".rare_chars.")
    with os.fdopen(fd, "w", encoding="utf-8") as out:
        out.write("# Rare characters by pinyin, from Unihan kMandarin (CJK extension blocks).\n")
        for code, cp in sorted(entries):
            out.write("%s\t%s\n" % (code, chr(cp)))
        out.flush()
        os.fsync(out.fileno())
    os.chmod(tmp, 0o644)
    os.replace(tmp, target)


if __name__ == "__main__":
    main()
