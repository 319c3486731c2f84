#!/usr/bin/python3
"""Where to click into weston-editor's entry, from a screenshot of weston's
screen: prints "X Y", a point in the upper quarter of the editor's white page
(rows with at least MIN_RUN white pixels; weston's pointer has far fewer),
horizontally in its middle. Exit 1 when no such page is on the screen.

  editor_spot.py SHOT.png
"""
import sys

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402

MIN_RUN = 200
TOP = 32  # weston's desktop-shell panel across the top of the screen


def main():
    pb = GdkPixbuf.Pixbuf.new_from_file(sys.argv[1])
    w, h, stride, n = pb.get_width(), pb.get_height(), pb.get_rowstride(), pb.get_n_channels()
    px = pb.get_pixels()
    rows = []
    for y in range(TOP, h):
        xs = [x for x in range(w) if px[y * stride + x * n:y * stride + x * n + 3] == b"\xff\xff\xff"]
        if len(xs) >= MIN_RUN:
            rows.append((y, min(xs), max(xs)))
    if not rows:
        return 1
    top, bottom = rows[0][0], rows[-1][0]
    left, right = min(r[1] for r in rows), max(r[2] for r in rows)
    print((left + right) // 2, top + (bottom - top) // 4)
    return 0


if __name__ == "__main__":
    sys.exit(main())
