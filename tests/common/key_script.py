#!/usr/bin/python3
"""Key scripts of the end-to-end tests and of the README's "Try it":
"nihao{space}" is n, i, h, a, o and the key that names maps "space" to.

As a program it prints the key symbols (X11 keysyms) a script stands for:
    key_script.py SCRIPT...      e.g. key_script.py "nihao{space}"
"""
import sys

# The named keys every driver knows, as X11 keysyms.
KEY_NAMES = {"space": 0x20, "Escape": 0xff1b, "BackSpace": 0xff08, "Tab": 0xff09,
             "Return": 0xff0d}


def key_symbols(text, names=KEY_NAMES):
    """The key symbols of a script, in order; "{name}" is names[name]."""
    i = 0
    while i < len(text):
        if text[i] == "{":
            end = text.index("}", i)
            yield names[text[i + 1:end]]
            i = end + 1
        else:
            yield ord(text[i])
            i += 1


def main(argv):
    if not argv or argv[0] in ("-h", "--help"):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        for script in argv:
            print(script + "\t" + " ".join("0x%x" % sym for sym in key_symbols(script)))
    except (KeyError, ValueError) as e:
        print("key_script.py: not a key script: %s" % e, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
