#!/usr/bin/env python3
"""Draws the program's icon: a chip with a downward arrow (a bitstream going
into the FPGA), on a rounded square, with the standard library only. Run it
again after changing the drawing (in this folder):

    make_icon.py                 quorvane.png (64 x 64, the window's icon),
                                 quorvane-N.png for the desktop's other sizes
                                 and quorvane.svg, the same drawing as shapes
    make_icon.py OUT.png [SIZE]  one PNG (64 x 64 unless SIZE is given)
"""
import struct
import sys
import zlib

UNITS = 64  # the drawing's coordinates go from 0 to 64
SUPER = 4  # samples per pixel along each axis at 64 pixels and more, for smooth edges
# The sizes of the desktop's icon theme (hicolor) besides the 64 of quorvane.png.
THEME_SIZES = (16, 22, 24, 32, 48, 128, 256)

BACKGROUND = (28, 78, 120)
CHIP = (235, 238, 242)
PIN = (190, 196, 204)
ARROW = (240, 140, 30)


def rounded_square(x, y, left, top, right, bottom, radius):
    if not (left <= x <= right and top <= y <= bottom):
        return False
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


# The shapes, in drawing units; colour_at and svg() both read them.
SQUARE = (1, 1, 63, 63, 12)  # left, top, right, bottom, corner radius
CHIP_BODY = (18, 14, 46, 50)  # left, top, right, bottom
PIN_TOPS = range(17, 48, 8)  # pins 3 units high, 8 wide, left and right of the body
ARROW_SHAFT = (28, 18, 36, 34)
ARROW_HEAD_TOP, ARROW_TIP, ARROW_SLOPE = 34, 46, 0.9  # half width: (ARROW_TIP - y) * slope


def colour_at(x, y):
    """Colour of the point (x, y) in drawing units, or None outside."""
    if not rounded_square(x, y, *SQUARE):
        return None
    # Chip body and its pins on the left and right.
    left, top, right, bottom = CHIP_BODY
    if left <= x <= right and top <= y <= bottom:
        sl, st, sr, sb = ARROW_SHAFT
        in_arrow_shaft = sl <= x <= sr and st <= y <= sb
        in_arrow_head = (ARROW_HEAD_TOP <= y <= ARROW_TIP
                         and abs(x - 32) <= (ARROW_TIP - y) * ARROW_SLOPE)
        if in_arrow_shaft or in_arrow_head:
            return ARROW
        return CHIP
    for pin_top in PIN_TOPS:
        if pin_top <= y <= pin_top + 3 and (left - 8 <= x < left or right < x <= right + 8):
            return PIN
    return BACKGROUND


def render(size):
    # Smaller pictures take more samples per pixel, so every pixel averages
    # about as many points of the drawing.
    per_pixel = SUPER * max(1, UNITS // size)
    scale = UNITS / size
    rows = []
    for py in range(size):
        row = bytearray([0])  # filter: none
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(per_pixel):
                for sx in range(per_pixel):
                    c = colour_at((px + (sx + 0.5) / per_pixel) * scale,
                                  (py + (sy + 0.5) / per_pixel) * scale)
                    if c is not None:
                        acc[0] += c[0]
                        acc[1] += c[1]
                        acc[2] += c[2]
                        acc[3] += 1
            n = per_pixel * per_pixel
            if acc[3]:
                row += bytes([acc[0] // acc[3], acc[1] // acc[3], acc[2] // acc[3],
                              255 * acc[3] // n])
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return b"".join(rows)


def png(size, pixels):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(pixels, 9)) + chunk(b"IEND", b""))


def svg():
    """The same drawing as scalable shapes."""
    def colour(c):
        return "#%02x%02x%02x" % c

    left, top, right, bottom, radius = SQUARE
    cl, ct, cr, cb = CHIP_BODY
    sl, st, sr, sb = ARROW_SHAFT
    half = (ARROW_TIP - ARROW_HEAD_TOP) * ARROW_SLOPE
    shapes = [
        f'<rect x="{left}" y="{top}" width="{right - left}" height="{bottom - top}" '
        f'rx="{radius}" fill="{colour(BACKGROUND)}"/>',
    ]
    for pin_top in PIN_TOPS:
        for x in (cl - 8, cr):
            shapes.append(f'<rect x="{x}" y="{pin_top}" width="8" height="3" fill="{colour(PIN)}"/>')
    shapes += [
        f'<rect x="{cl}" y="{ct}" width="{cr - cl}" height="{cb - ct}" fill="{colour(CHIP)}"/>',
        f'<rect x="{sl}" y="{st}" width="{sr - sl}" height="{sb - st}" fill="{colour(ARROW)}"/>',
        f'<polygon points="{32 - half:g},{ARROW_HEAD_TOP} {32 + half:g},{ARROW_HEAD_TOP} '
        f'32,{ARROW_TIP}" fill="{colour(ARROW)}"/>',
    ]
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            f'<svg xmlns="http://www.w3.org/2000/svg" width="{UNITS}" height="{UNITS}" '
            f'viewBox="0 0 {UNITS} {UNITS}">\n'
            + "".join(f"  {shape}\n" for shape in shapes) + "</svg>\n")


def write_png(path, size):
    with open(path, "wb") as f:
        f.write(png(size, render(size)))


if __name__ == "__main__":
    if len(sys.argv) > 1:
        write_png(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else UNITS)
    else:
        write_png("quorvane.png", UNITS)
        for n in THEME_SIZES:
            write_png(f"quorvane-{n}.png", n)
        with open("quorvane.svg", "w") as f:
            f.write(svg())
