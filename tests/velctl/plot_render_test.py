#!/usr/bin/env python3
"""velctl's trace picture, rendered as a person would see it.

Writes the emulated unit's measurement file (velunit --write-sor), has
velctl sor draw it, renders the SVG with rsvg-convert and reads the pixels
back: the picture must not be blank, and its trace and event marks must be
there in their colours, the trace spanning most of the width.

Then the comparison's picture: the unit's fibre broken at 3.42 km against
its reference (velctl sor diff --plot). Both traces must be there in their
colours, the current one only up to the break on the backscatter, the
deviation below, and the change's mark at the break.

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
    print("%dx%d, %d inked, %d trace, %d red, %d green pixels" %
          (width, height, ink, len(trace), red, green))
    failures += check_diff(velunit, velctl, renderer, work)
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


def check_diff(velunit, velctl, renderer, work):
    reference = os.path.join(work, "reference.sor")
    broken = os.path.join(work, "broken.sor")
    svg = os.path.join(work, "diff.svg")
    png = os.path.join(work, "diff.png")
    subprocess.run([velunit, "--write-sor", reference], check=True)
    subprocess.run([velunit, "--break", "3.42", "--noise-seed", "2", "--write-sor", broken],
                   check=True)
    same = subprocess.run([velctl, "sor", "diff", reference, reference],
                          stdout=subprocess.DEVNULL)
    failures = []
    if same.returncode != 0:
        failures.append("a file against itself: exit %d, not 0" % same.returncode)
    run = subprocess.run([velctl, "sor", "diff", reference, broken, "--plot", svg],
                         stdout=subprocess.PIPE, text=True)
    if run.returncode != 1:
        failures.append("the break: exit %d, not 1" % run.returncode)
    if "Fibre ends at 3.420 km, reference 8.300 km" not in run.stdout:
        failures.append("the break is not told:\n" + run.stdout)
    subprocess.run([renderer, "-b", "white", "-o", png, svg], check=True)
    width, height, rows = png_pixels(png)

    def columns(colour, top, bottom, tolerance=40):
        return sorted({x for y in range(top, bottom) for x, p in enumerate(rows[y])
                       if near(p, colour, tolerance)})

    # The picture's layout: traces from y=86 to 466, deviation 506 to 656;
    # the plot from x=72 to 936, 0 to 10 km.
    ref = columns((0x1A, 0x4F, 0x9C), 90, 300)   # the backscatter, not the noise below
    cur = columns((0xE6, 0x7E, 0x22), 90, 300)
    # The deviation is a thin line over the zero line's grey before the break,
    # broken where the comparison does not weigh it: at the events (the
    # fibre's own every 0.35 km from 0.25 km), where it is drawn faint.
    dev = columns((0x7D, 0x3C, 0x98), 506, 656, 60)
    mark = columns((0xC0, 0x39, 0x2B), 60, 80)
    x_of = lambda km: 72 + km / 10.0 * 864
    if not ref or max(ref) < x_of(8.0):
        failures.append("the reference's backscatter does not reach its end (%s)" %
                        (max(ref) if ref else "none"))
    if not cur or max(cur) > x_of(3.42) + 4 or max(cur) < x_of(3.3):
        failures.append("the current backscatter should end at the break, x %.0f; it ends at %s"
                        % (x_of(3.42), max(cur) if cur else "none"))
    before = [x for x in dev if x < x_of(3.40)]
    after = [x for x in dev if x_of(3.45) < x < x_of(8.3)]
    if len(before) < 240 or len(after) < 340:
        failures.append("the deviation is drawn in %d columns before the break and %d after"
                        % (len(before), len(after)))
    for km in (1.30, 2.35):
        if round(x_of(km + 0.01)) in dev:
            failures.append("the deviation is drawn in full at the event at %.2f km" % km)
        if round(x_of(km - 0.15)) not in dev:
            failures.append("the deviation is not drawn between the events, at %.2f km"
                            % (km - 0.15))
    if not mark or abs(sum(mark) / len(mark) - x_of(3.42)) > 6:
        failures.append("the change's mark is not at the break: %s" % mark[:10])
    print("diff: %dx%d, reference to x %s, current to x %s, deviation %d columns, mark at %s" %
          (width, height, max(ref) if ref else None, max(cur) if cur else None, len(dev),
           mark[:3]))
    return failures


if __name__ == "__main__":
    sys.exit(main())
