"""Key scripts of the end-to-end tests: "nihao{space}" is n, i, h, a, o and
the key that names maps "space" to."""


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
