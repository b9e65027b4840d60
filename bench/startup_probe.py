#!/usr/bin/env python3
"""Times one start of a window program on the X display in $DISPLAY.

Starts the command, then watches the desktop's client list (the window manager keeps
_NET_CLIENT_LIST) for a window whose title starts with the given prefix, and samples that
window's pixels every few milliseconds. Once the title is there it keeps sampling until
the picture has stood still for the settle time; that picture is the drawn page. Prints
one JSON line:

  {"title": s, "drawn": s, "done": s, "colours": n, "cpu": s}

title:   exec -> the title first showed the prefix
drawn:   exec -> the first sample from which on the window showed the final picture
done:    the later of the two
colours: distinct colours in the final picture (an empty window has one or two)
cpu:     processor time the program and its child processes had used when the title came
         (less sensitive to a busy machine than the wall-clock figures)

Then the program is ended (SIGTERM to its process group, SIGKILL if it lingers).
Only libX11 through ctypes: no Python package beyond the standard library.

  startup_probe.py [--prefix TEXT] [--timeout S] [--settle S] -- COMMAND [ARG...]
"""
import argparse
import array
import ctypes
import ctypes.util
import json
import os
import signal
import subprocess
import sys
import time

x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")

Window = ctypes.c_ulong
Atom = ctypes.c_ulong


class XImage(ctypes.Structure):
    _fields_ = [
        ("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
        ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
        ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
        ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
        ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
    ]


x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = Window
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XInternAtom.restype = Atom
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XGetWindowProperty.argtypes = [
    ctypes.c_void_p, Window, Atom, ctypes.c_long, ctypes.c_long, ctypes.c_int, Atom,
    ctypes.POINTER(Atom), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
    ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
x11.XFree.argtypes = [ctypes.c_void_p]
x11.XGetGeometry.argtypes = [
    ctypes.c_void_p, Window, ctypes.POINTER(Window), ctypes.POINTER(ctypes.c_int),
    ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_uint), ctypes.POINTER(ctypes.c_uint),
    ctypes.POINTER(ctypes.c_uint), ctypes.POINTER(ctypes.c_uint)]
x11.XGetImage.restype = ctypes.POINTER(XImage)
x11.XGetImage.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                          ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
x11.XDestroyImage.argtypes = [ctypes.POINTER(XImage)]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]

# A window that vanishes or is not yet viewable between two requests raises an X error;
# the default handler would end this process.
ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
x11.XSetErrorHandler(ERROR_HANDLER)

ZPIXMAP = 2
ALL_PLANES = 0xFFFFFFFF
SAMPLE_STRIDE = 53  # pixels between two compared samples (prime, so rows do not align)


class Display:
    def __init__(self):
        self.dpy = x11.XOpenDisplay(None)
        if not self.dpy:
            sys.exit("startup probe: cannot open the display (is DISPLAY set?)")
        self.root = x11.XDefaultRootWindow(self.dpy)
        self.client_list = x11.XInternAtom(self.dpy, b"_NET_CLIENT_LIST", 0)
        self.net_wm_name = x11.XInternAtom(self.dpy, b"_NET_WM_NAME", 0)
        self.utf8 = x11.XInternAtom(self.dpy, b"UTF8_STRING", 0)

    def _property(self, window, atom, req_type):
        actual, fmt = Atom(), ctypes.c_int()
        n, after, data = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
        rc = x11.XGetWindowProperty(self.dpy, window, atom, 0, 1 << 16, 0, req_type,
                                    ctypes.byref(actual), ctypes.byref(fmt), ctypes.byref(n),
                                    ctypes.byref(after), ctypes.byref(data))
        if rc != 0 or not data.value:
            return None, 0, 0
        return data, fmt.value, n.value

    def clients(self):
        data, fmt, n = self._property(self.root, self.client_list, 33)  # XA_WINDOW
        if data is None:
            return []
        ids = list(ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))[:n]) if fmt == 32 else []
        x11.XFree(data)
        return ids

    def title(self, window):
        data, fmt, n = self._property(window, self.net_wm_name, self.utf8)
        if data is None:
            return ""
        text = ctypes.string_at(data, n).decode("utf-8", "replace") if fmt == 8 else ""
        x11.XFree(data)
        return text

    def sample(self, window):
        root, x, y = Window(), ctypes.c_int(), ctypes.c_int()
        w, h, border, depth = ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint()
        if not x11.XGetGeometry(self.dpy, window, ctypes.byref(root), ctypes.byref(x),
                                ctypes.byref(y), ctypes.byref(w), ctypes.byref(h),
                                ctypes.byref(border), ctypes.byref(depth)):
            return None
        image = x11.XGetImage(self.dpy, window, 0, 0, w.value, h.value, ALL_PLANES, ZPIXMAP)
        if not image:
            return None
        img = image.contents
        if img.bits_per_pixel != 32:
            x11.XDestroyImage(image)
            return None
        raw = ctypes.string_at(img.data, img.bytes_per_line * img.height)
        x11.XDestroyImage(image)
        return (w.value, h.value, array.array("I", raw)[::SAMPLE_STRIDE].tobytes())


def tree_cpu_seconds(root):
    """User + system time of a process and its live descendants."""
    parents, ticks = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        parents[int(entry)] = int(fields[1])
        ticks[int(entry)] = int(fields[11]) + int(fields[12])
    total, todo = 0, [root]
    while todo:
        pid = todo.pop()
        total += ticks.get(pid, 0)
        todo.extend(p for p, pp in parents.items() if pp == pid)
    return total / os.sysconf("SC_CLK_TCK")


def same_picture(a, b):
    if a is None or b is None or a[:2] != b[:2]:
        return False
    if a[2] == b[2]:
        return True
    pa, pb = memoryview(a[2]).cast("I"), memoryview(b[2]).cast("I")
    differing = sum(1 for i in range(len(pa)) if pa[i] != pb[i])
    return differing <= len(pa) // 1000  # a blinking caret or a ticking clock may differ


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--prefix", default="Kestrova2 v")
    parser.add_argument("--timeout", type=float, default=20.0)
    parser.add_argument("--settle", type=float, default=1.0)
    parser.add_argument("--interval", type=float, default=0.008)
    parser.add_argument("--title-only", action="store_true",
                        help="no pixel sampling: exec -> title alone")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command")

    display = Display()
    known = set(display.clients())
    t0 = time.monotonic()
    proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    window = None
    t_title = None
    anchor = None        # the first sample of the current still picture
    stable_since = None  # when that picture first showed
    last = None
    result = {"title": None, "drawn": None, "done": None, "colours": 0, "cpu": None}
    try:
        while True:
            now = time.monotonic() - t0
            if now > args.timeout or proc.poll() is not None:
                break
            if window is None:
                for w in display.clients():
                    if w not in known:
                        window = w
                        break
            if window is not None:
                if t_title is None and display.title(window).startswith(args.prefix):
                    t_title = time.monotonic() - t0
                    result["cpu"] = round(tree_cpu_seconds(proc.pid), 3)
                    if args.title_only:
                        result["title"] = result["done"] = round(t_title, 4)
                        break
                shot = display.sample(window)
                taken = time.monotonic() - t0
                if shot is not None:
                    last = shot
                    if anchor is None or not same_picture(shot, anchor):
                        anchor, stable_since = shot, taken
                # The picture is final once it has stood still for the settle time after
                # the title came.
                if t_title is not None and stable_since is not None and \
                        taken - max(stable_since, t_title) >= args.settle:
                    result["title"] = round(t_title, 4)
                    result["drawn"] = round(stable_since, 4)
                    result["done"] = round(max(t_title, stable_since), 4)
                    result["colours"] = len(set(memoryview(last[2]).cast("I")))
                    break
            time.sleep(args.interval)
    finally:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
            proc.wait(timeout=5)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
    print(json.dumps(result))
    return 0 if result["done"] is not None else 1


if __name__ == "__main__":
    sys.exit(main())
