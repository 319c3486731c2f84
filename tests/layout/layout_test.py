#!/usr/bin/env python3
"""Checks the "Layout" table of docs/development.md against the source tree.

Usage: layout_test.py <source root>

The tree's source folders are its top-level folders and every folder with a
CMakeLists.txt outside tests/, bench/ and fuzz/ (which have a row each).
Folders of build trees (a CMakeCache.txt) and hidden ones are not sources.
Fails, naming them, when a source folder has no row, when a row names a
folder that does not exist, or when a row's link (relative to docs/) points at
no file.
"""
import os
import re
import sys

OWN_ROWS = ("tests", "bench", "fuzz")


def source_folders(root):
    folders = set()
    for top, dirs, files in os.walk(root):
        rel = os.path.relpath(top, root)
        dirs[:] = sorted(
            d for d in dirs
            if not d.startswith(".") and not os.path.islink(os.path.join(top, d))
            and not os.path.exists(os.path.join(top, d, "CMakeCache.txt")))
        if rel == ".":
            folders.update(dirs)
            dirs[:] = [d for d in dirs if d not in OWN_ROWS]
        elif "CMakeLists.txt" in files:
            folders.add(rel)
    return folders


def layout_rows(readme):
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    match = re.search(r"^## Layout\n(.*?)(?=^## |\Z)", text, re.M | re.S)
    if not match:
        return None
    rows = []
    for line in match.group(1).splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if not line.startswith("|") or len(cells) < 3 or set(cells[0]) <= set("-: "):
            continue
        names = [n.rstrip("/") for n in re.findall(r"`([^`]+)`", cells[0])]
        links = re.findall(r"\]\(([^)#]+)", line)
        rows.append((names, links))
    return rows


def main():
    if len(sys.argv) != 2:
        print("usage: layout_test.py <source root>", file=sys.stderr)
        return 2
    root = sys.argv[1]
    doc = os.path.join(root, "docs", "development.md")
    rows = layout_rows(doc)
    if rows is None:
        print("docs/development.md has no \"## Layout\" section")
        return 1
    named = {n for names, _ in rows for n in names}
    faults = []
    for folder in sorted(source_folders(root) - named):
        faults.append("%s/ is not in the Layout table" % folder)
    for folder in sorted(named):
        if not os.path.isdir(os.path.join(root, folder)):
            faults.append("the Layout table names %s/, which does not exist" % folder)
    for _, links in rows:
        for link in links:
            target = os.path.relpath(os.path.join(os.path.dirname(doc), link), root)
            if not os.path.exists(os.path.join(root, target)):
                faults.append("the Layout table links %s, which does not exist" % target)
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print("the Layout table names all %d source folders" % len(named))
    return 0


if __name__ == "__main__":
    sys.exit(main())
