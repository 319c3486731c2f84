#!/usr/bin/python3
"""Where the candidates were drawn: compares a screenshot of the focused,
empty entry with one taken while composing. What changed forms blobs: the
composition in the entry (at the text cursor) and the candidate panel. The
panel must sit just below the composition and start near it horizontally.

  candidate_place.py EMPTY.png COMPOSING.png
Prints the two boxes; exit 0 when the panel is where it belongs, 1 if not.

  candidate_place.py --like EMPTY1.png COMPOSING1.png EMPTY2.png COMPOSING2.png
Where the panel cannot be told from the composition (drawn over it), the
top of what changed (the panel's) in the second pair must be within a few
pixels of the first pair's, its left edge within ASIDE (each input method
puts the text cursor, which the panel follows, elsewhere in its preedit).

  candidate_place.py --alone EMPTY.png COMPOSING.png
One candidate list and nothing else: every region that changed lies within
NEAR pixels of the largest one (the panel, with the composition beside it);
a window drawn anywhere else (a second list, a status bar) fails.

  candidate_place.py --same A.png B.png
The two screens are the same (but for the clock in weston's panel).
"""
import sys

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402

CELL = 4  # pixels per cell: glyphs of one word join into one blob
BELOW = 40  # the panel's top within this many pixels under the composition
ASIDE = 60  # its left edge within this many pixels of the composition
# weston's desktop-shell panel across the top of the screen: its clock
# changes between two screenshots taken either side of a minute.
PANEL = 32
NEAR = 80  # what belongs to the candidate list lies this close to it


def load(path):
    pb = GdkPixbuf.Pixbuf.new_from_file(path)
    return pb.get_width(), pb.get_height(), pb.get_rowstride(), pb.get_n_channels(), pb.get_pixels()


def changed_cells(a, b):
    w, h, stride, n, pa = a
    w2, h2, stride2, n2, pb = b
    if (w, h) != (w2, h2):
        sys.exit("screenshots differ in size")
    cw, ch = (w + CELL - 1) // CELL, (h + CELL - 1) // CELL
    cells = set()
    for y in range(PANEL, h):
        ra, rb = y * stride, y * stride2
        row_a, row_b = pa[ra:ra + w * n], pb[rb:rb + w2 * n2]
        if n == n2 and row_a == row_b:
            continue
        for x in range(w):
            if pa[ra + x * n:ra + x * n + 3] != pb[rb + x * n2:rb + x * n2 + 3]:
                cells.add((x // CELL, y // CELL))
    return cells, cw, ch


def blobs(cells):
    """Bounding boxes (left, top, right, bottom in pixels) of 8-connected cells."""
    seen, boxes = set(), []
    for start in cells:
        if start in seen:
            continue
        seen.add(start)
        stack, box = [start], [start[0], start[1], start[0], start[1]]
        while stack:
            x, y = stack.pop()
            box = [min(box[0], x), min(box[1], y), max(box[2], x), max(box[3], y)]
            for dx in (-1, 0, 1):
                for dy in (-1, 0, 1):
                    c = (x + dx, y + dy)
                    if c in cells and c not in seen:
                        seen.add(c)
                        stack.append(c)
        boxes.append((box[0] * CELL, box[1] * CELL, (box[2] + 1) * CELL, (box[3] + 1) * CELL))
    return boxes


def area(b):
    return (b[2] - b[0]) * (b[3] - b[1])


def corner(empty, composing):
    """Top-left corner of the topmost changes, in pixels."""
    cells, _, _ = changed_cells(load(empty), load(composing))
    if not cells:
        sys.exit("nothing changed between %s and %s" % (empty, composing))
    top = min(y for _, y in cells)
    return min(x for x, y in cells if y <= top + 2) * CELL, top * CELL


def like(paths):
    want, got = corner(*paths[0:2]), corner(*paths[2:4])
    ok = abs(got[1] - want[1]) <= 2 * CELL and abs(got[0] - want[0]) <= ASIDE
    print("%s candidates: panel corner %s, the reference's %s"
          % ("ok  " if ok else "FAIL", got, want))
    return 0 if ok else 1


def gap(a, b):
    """Pixels between two boxes (0 when they touch or overlap)."""
    dx = max(a[0] - b[2], b[0] - a[2], 0)
    dy = max(a[1] - b[3], b[1] - a[3], 0)
    return max(dx, dy)


def alone(paths):
    cells, _, _ = changed_cells(load(paths[0]), load(paths[1]))
    boxes = sorted(blobs(cells), key=area, reverse=True)
    if not boxes:
        print("FAIL alone: nothing changed between %s and %s" % tuple(paths))
        return 1
    # Grown one region at a time: what lies near the list (or near what was
    # found to belong to it) belongs to it.
    group, rest = [boxes[0]], boxes[1:]
    grown = True
    while grown:
        grown = False
        for b in list(rest):
            if any(gap(b, g) <= NEAR for g in group):
                group.append(b)
                rest.remove(b)
                grown = True
    if rest:
        print("FAIL alone: drawn apart from the candidate list %s: %s" % (boxes[0], rest))
        return 1
    print("ok   alone: one candidate list, nothing else drawn (%d regions near it)" % len(group))
    return 0


def same(paths):
    cells, _, _ = changed_cells(load(paths[0]), load(paths[1]))
    boxes = blobs(cells)
    print("%s same: %s" % ("ok  " if not boxes else "FAIL",
                           "nothing differs" if not boxes else "differs in %s" % boxes))
    return 0 if not boxes else 1


def main():
    if sys.argv[1] == "--same":
        return same(sys.argv[2:4])
    if sys.argv[1] == "--like":
        return like(sys.argv[2:6])
    if sys.argv[1] == "--alone":
        return alone(sys.argv[2:4])
    cells, _, _ = changed_cells(load(sys.argv[1]), load(sys.argv[2]))
    boxes = sorted(blobs(cells), key=area, reverse=True)
    if len(boxes) < 2:
        print("FAIL candidates: %d changed regions (want the composition and the panel): %s"
              % (len(boxes), boxes))
        return 1
    panel = boxes[0]
    above = [b for b in boxes[1:] if b[3] <= panel[1] + CELL]
    if not above:
        print("FAIL candidates: nothing composed above the panel %s; regions %s" % (panel, boxes))
        return 1
    text = max(above, key=lambda b: b[3])  # the composition: nearest above the panel
    gap, aside = panel[1] - text[3], panel[0] - text[0]
    ok = -CELL <= gap <= BELOW and -ASIDE <= aside <= (text[2] - text[0]) + ASIDE
    print("%s candidates: panel %s, composition %s, %d px below it, left edge %+d px"
          % ("ok  " if ok else "FAIL", panel, text, gap, aside))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
