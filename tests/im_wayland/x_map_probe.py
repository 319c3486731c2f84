#!/usr/bin/python3
"""The map logger's probe: maps one override-redirect window of 1x1 pixel
outside the screen of DISPLAY and prints its id, then maps it again for each
line read, until its input ends or the display goes. No window manager
manages it: it never takes the focus, never shows in a compositor's window
tree or on a screenshot."""
import ctypes
import sys


class SetWindowAttributes(ctypes.Structure):
    _fields_ = [("background_pixmap", ctypes.c_ulong), ("background_pixel", ctypes.c_ulong),
                ("border_pixmap", ctypes.c_ulong), ("border_pixel", ctypes.c_ulong),
                ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int),
                ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int),
                ("event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("cursor", ctypes.c_ulong)]


def main():
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XCreateWindow.restype = ctypes.c_ulong
    x.XCreateWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                ctypes.c_uint, ctypes.c_uint, ctypes.c_uint, ctypes.c_int,
                                ctypes.c_uint, ctypes.c_void_p, ctypes.c_ulong,
                                ctypes.POINTER(SetWindowAttributes)]
    x.XStoreName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_char_p]
    x.XMapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XUnmapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    display = x.XOpenDisplay(None)
    if not display:
        print("x_map_probe: cannot open the display", file=sys.stderr)
        return 1
    attributes = SetWindowAttributes(override_redirect=1)
    cw_override_redirect = 1 << 9
    window = x.XCreateWindow(display, x.XDefaultRootWindow(display), -10, -10, 1, 1, 0, 0, 1,
                             None, cw_override_redirect, ctypes.byref(attributes))
    x.XStoreName(display, window, b"x-map-probe")
    x.XMapWindow(display, window)
    x.XSync(display, 0)
    print("0x%x" % window, flush=True)
    for _ in sys.stdin:  # Xlib ends the process when the display has gone
        x.XUnmapWindow(display, window)
        x.XMapWindow(display, window)
        x.XSync(display, 0)
    return 0


if __name__ == "__main__":
    sys.exit(main())
