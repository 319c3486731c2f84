#!/usr/bin/env python3
"""Turns the stage registration table of the key-flow stage description (Markdown) into
the registry dump that tests/keyflow_stages/stage_table_test.cc compares the library with.

Usage: extract_stage_table.py <description.md> <out.golden>

The named key sets and condition groups are read from the same section as the rows, so
the dump depends on nothing typed by hand. One line per row:
  <n>|<name>|<keys>|<down|up>|<state>|<mask>|<conditions>
keys: ascending, runs written a-b; mask: hex; conditions: "; "-joined, in table order:
  name=true  name="text"  name!="text"  name in {"a","b"}  name in {48-57}  name=1
  name="${INPUT}"  name=ctx(31)
"""
import re
import sys

MASKS = {"Shift": 0x3, "Ctrl": 0xC, "Alt": 0x30}


def section(text):
    m = re.search(r"^# .*Stage registration table$", text, re.M)
    if not m:
        raise SystemExit("stage registration table not found")
    end = text.find("\n# ", m.end())
    return text[m.start():end if end >= 0 else len(text)]


def table_rows(sec, header_start):
    """Rows (lists of cells) of the Markdown table whose header begins with header_start."""
    lines = sec.splitlines()
    for i, line in enumerate(lines):
        if line.startswith(header_start):
            rows = []
            for row in lines[i + 2:]:
                if not row.startswith("|"):
                    break
                rows.append([c.strip() for c in row.strip().strip("|").split("|")])
            return rows
    raise SystemExit("table not found: " + header_start)


def codes(text):
    text = re.sub(r"\(.*?\)", "", text)
    out = set()
    for part in re.split(r",| and ", text):
        part = part.strip()
        if not part:
            continue
        m = re.fullmatch(r"(\d+)-(\d+)", part)
        if m:
            out.update(range(int(m.group(1)), int(m.group(2)) + 1))
        else:
            out.add(int(part))
    return out


def runs(values):
    values = sorted(values)
    out, i = [], 0
    while i < len(values):
        j = i
        while j + 1 < len(values) and values[j + 1] == values[j] + 1:
            j += 1
        out.append(str(values[i]) if i == j else "%d-%d" % (values[i], values[j]))
        i = j + 1
    return ",".join(out)


def condition(text):
    text = text.strip()
    m = re.fullmatch(r"`(\w+)` (=|≠|∈) (.+)", text)
    if not m:
        raise SystemExit("condition not understood: " + text)
    name, op, value = m.groups()
    if op == "∈":
        if value.startswith('{"'):
            items = re.findall(r'"([^"]*)"', value)
            return "%s in {%s}" % (name, ",".join('"%s"' % s for s in items))
        return "%s in {%s}" % (name, runs(codes(value.strip("{}"))))
    if op == "≠":
        return '%s!=%s' % (name, value)
    if value in ("true", "false") or value.startswith('"'):
        return "%s=%s" % (name, value)
    m = re.fullmatch(r"context-id value (\d+)", value)
    if m:
        return "%s=ctx(%s)" % (name, m.group(1))
    return "%s=%d" % (name, int(value))


def main():
    sec = section(open(sys.argv[1], encoding="utf-8").read())
    key_sets = {label: codes(c) for label, c in table_rows(sec, "| Label | Codes |")}
    groups = {label: [condition(c) for c in conds.split(";")]
              for label, conds in table_rows(sec, "| Label | Conditions |")}
    lines = []
    for cells in table_rows(sec, "| # | Stage |"):
        number, name, keys, action, state, mods, conds = cells
        keyset = set()
        for part in [p.strip() for p in keys.split(",")]:
            keyset |= key_sets[part] if part in key_sets else codes(part)
        mask = 0 if mods == "—" else sum(MASKS[m] for m in mods.split("+"))
        conditions = []
        if conds != "—":
            for part in conds.split(";"):
                part = part.strip()
                conditions += groups[part] if part in groups else [condition(part)]
        lines.append("|".join([number, name.strip("`"), runs(keyset), action,
                               state.split()[0], "0x%x" % mask, "; ".join(conditions)]))
    downs = sum(1 for l in lines if l.split("|")[3] == "down")
    if len(lines) != 154 or downs != 138:
        raise SystemExit("expected 154 rows, 138 down: got %d, %d" % (len(lines), downs))
    with open(sys.argv[2], "w", encoding="utf-8") as out:
        out.write("".join(l + "\n" for l in lines))


if __name__ == "__main__":
    main()
