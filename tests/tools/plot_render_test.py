#!/usr/bin/env python3
"""velctl's trace picture, rendered as a person would see it.

Writes the emulated unit's measurement file (velunit --write-sor), has
velctl sor draw it, renders the SVG with rsvg-convert and reads the pixels
back: the picture must not be blank, and its trace and event marks must be
there in their colours, the trace spanning most of the width.

  plot_render_test.py VELUNIT VELCTL WORKDIR
"""
import os
import shutil
import struct
import subprocess
import sys
import zlib


def png_pixels(path):
    """(width, height, rows of (r, g, b)) of an 8-bit RGB or RGBA PNG."""
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and colour in (2, 6) and interlace == 0, header
    channels = 4 if colour == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = previous[i]
            c = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 0xFF
        rows.append([tuple(line[i:i + 3]) for i in range(0, stride, channels)])
        previous = line
    return width, height, rows


def near(pixel, colour, tolerance=60):
    return all(abs(p - c) <= tolerance for p, c in zip(pixel, colour))


def main():
    velunit, velctl, work = sys.argv[1:4]
    renderer = shutil.which("rsvg-convert")
    if renderer is None:
        print("rsvg-convert is missing: install librsvg2-bin (scripts/setup.sh does)")
        return 1
    os.makedirs(work, exist_ok=True)
    sor = os.path.join(work, "unit.sor")
    svg = os.path.join(work, "unit.svg")
    png = os.path.join(work, "unit.png")
    subprocess.run([velunit, "--write-sor", sor], check=True)
    subprocess.run([velctl, "sor", sor, "--plot", svg], check=True, stdout=subprocess.DEVNULL)
    subprocess.run([renderer, "-b", "white", "-o", png, svg], check=True)

    width, height, rows = png_pixels(png)
    pixels = [p for row in rows for p in row]
    ink = sum(1 for p in pixels if sum(p) < 3 * 235)
    trace = [(x, y) for y, row in enumerate(rows) for x, p in enumerate(row)
             if near(p, (0x1A, 0x4F, 0x9C))]
    red = sum(1 for p in pixels if near(p, (0xC0, 0x39, 0x2B)))
    green = sum(1 for p in pixels if near(p, (0x1F, 0x7A, 0x3A)))
    failures = []
    if ink < len(pixels) * 0.02:
        failures.append("the picture is nearly blank: %d of %d pixels inked" % (ink, len(pixels)))
    if len(trace) < width:
        failures.append("the trace has only %d pixels" % len(trace))
    else:
        xs = [x for x, _ in trace]
        if max(xs) - min(xs) < width * 0.8:
            failures.append("the trace spans %d of %d columns" % (max(xs) - min(xs), width))
    if red < 200 or green < 200:
        failures.append("event marks: %d red (reflective), %d green pixels" % (red, green))
    for f in failures:
        print("FAIL:", f)
    print("%dx%d, %d inked, %d trace, %d red, %d green pixels" %
          (width, height, ink, len(trace), red, green))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
