"""Key scripts of the end-to-end tests: "nihao{space}" is n, i, h, a, o and
the key that names maps "space" to."""
import time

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


def key_symbols(text, names):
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
