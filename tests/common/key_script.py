#!/usr/bin/python3
"""Key scripts of the end-to-end tests and of the "Try" block of docs/development.md:
"nihao{space}" is n, i, h, a, o and the key that names maps "space" to.

As a program it prints the key symbols (X11 keysyms) a script stands for:
    key_script.py SCRIPT...      e.g. key_script.py "nihao{space}"
"""
import sys
import time

# The named keys every driver knows, as X11 keysyms.
KEY_NAMES = {"space": 0x20, "Escape": 0xff1b, "BackSpace": 0xff08, "Tab": 0xff09,
             "Return": 0xff0d, "Shift_L": 0xffe1, "Shift_R": 0xffe2, "Control_L": 0xffe3, "equal": 0x3d,
             "minus": 0x2d}

# Typed at 12 ms a key, as a fast typist types, through both front-ends: what
# each case commits. Return commits the letters as typed, so that a key lost
# or doubled shows; the partial choice (2: 你好) is followed by a case that
# must commit on its own.
FAST_TYPING_CASES = [
    ("yigezhongguoren{Return}", "yigezhongguoren"),
    ("woshizhongguoren{space}", "我是中国人"),
    ("zhongguorenmindaibiaodahui{Return}", "zhongguorenmindaibiaodahui"),
    ("shanghaishixiexienimen{Return}", "shanghaishixiexienimen"),
    ("xiexiexiexiedajiazhongguo{Return}", "xiexiexiexiedajiazhongguo"),
    ("aabbccddeeffgghhiijjkk{Return}", "aabbccddeeffgghhiijjkk"),
    ("nihaoshijie2{space}", "你好世界"),
    ("zhongguo{space}", "中国"),
]


# Typed at 12 ms a key into an application that does not wait for the answer
# to one key before it sends the next (GTK, Qt): the whole text it shows.
# Digits pass to the application, "=" and "-" are committed by the service:
# none may overtake another. Ctrl+Space switches to the keyboard layout and
# back; after it the letters compose again.
ORDER_CASES = [
    ("123{equal}4{minus}5", "123=4-5"),
    ("nihao{Escape}123{equal}4{minus}5", "123=4-5"),
    ("1{equal}2{equal}3{equal}4{equal}5{equal}6", "1=2=3=4=5=6"),
    ("nihaoo{BackSpace}{space}12{minus}3", "你好12-3"),
    ("nihaoshijie2{space}4{equal}", "你好世界4="),
    ("nihao{space}{ctrl+space}{ctrl+space}" * 20, "你好" * 20),
]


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


def paced(symbols, gap):
    """The symbols, at most one every gap seconds (a fast typist: 0.012)."""
    due = time.monotonic()
    for sym in symbols:
        pause = due - time.monotonic()
        if pause > 0:
            time.sleep(pause)
        due = time.monotonic() + gap
        yield sym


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
