#!/usr/bin/env python3
"""Writes the typing script of the key-flow benchmark: 1000 pinyin sentences of two to
four common words, one per line, "keys<TAB>text". Keys are the words' pinyin, each word
followed by "{space}" (take the first candidate); text is what the words spell.

Usage: make_typing_script.py <pinyin dictionary text form> <out.tsv>
The choice is seeded, so the same dictionary always gives the same script.
"""
import random
import sys


def main():
    words = []
    for line in open(sys.argv[1], encoding="utf-8"):
        if line.startswith("#"):
            continue
        parts = line.rstrip("\n").split("\t")
        if len(parts) != 3:
            continue
        text, spelled, weight = parts
        syllables = spelled.split()
        if 2 <= len(syllables) <= 3 and len(text) == len(syllables):
            words.append((int(weight), text, "".join(syllables)))
    words.sort(reverse=True)
    common = words[:3000]
    rng = random.Random(20261214)
    with open(sys.argv[2], "w", encoding="utf-8") as out:
        out.write("# keys<TAB>text: 1000 sentences for the key-flow benchmark\n")
        for _ in range(1000):
            chosen = [rng.choice(common) for _ in range(rng.randint(2, 4))]
            keys = "".join(w[2] + "{space}" for w in chosen)
            out.write(keys + "\t" + "".join(w[1] for w in chosen) + "\n")


if __name__ == "__main__":
    main()
