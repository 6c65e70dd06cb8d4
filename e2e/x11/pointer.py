#!/usr/bin/env python3
"""Drives the X pointer through the XTEST extension, as a user's mouse would.

  pointer.py click X Y            press and release button 1 at X,Y
  pointer.py drag X1 Y1 X2 Y2     press at X1,Y1, move to X2,Y2 in steps, release
"""
import ctypes
import sys
import time

x11 = ctypes.CDLL("libX11.so.6")
xtst = ctypes.CDLL("libXtst.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]

display = x11.XOpenDisplay(None)
if not display:
    sys.exit("pointer.py: cannot open the X display")


def move(x, y):
    xtst.XTestFakeMotionEvent(display, -1, x, y, 0)
    x11.XSync(display, 0)


def button(pressed):
    xtst.XTestFakeButtonEvent(display, 1, 1 if pressed else 0, 0)
    x11.XSync(display, 0)


op, *coords = sys.argv[1:]
coords = [int(c) for c in coords]
if op == "click":
    move(*coords)
    time.sleep(0.3)
    button(True)
    time.sleep(0.1)
    button(False)
elif op == "drag":
    x1, y1, x2, y2 = coords
    move(x1, y1)
    time.sleep(0.3)
    button(True)
    # The page asks for the move on mousedown; give it time to arrive.
    time.sleep(0.5)
    steps = 20
    for i in range(1, steps + 1):
        move(x1 + (x2 - x1) * i // steps, y1 + (y2 - y1) * i // steps)
        time.sleep(0.03)
    time.sleep(0.2)
    button(False)
else:
    sys.exit(__doc__)
x11.XCloseDisplay(display)
