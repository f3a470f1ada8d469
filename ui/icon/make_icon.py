#!/usr/bin/env python3
"""Draws the program's icon: a chip with a downward arrow (a bitstream going
into the FPGA), on a rounded square. Writes quorvane.png (64 x 64, RGBA) with
the standard library only; run it again after changing the drawing."""
import struct
import sys
import zlib

SIZE = 64
SUPER = 4  # samples per pixel along each axis, for smooth edges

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


def colour_at(x, y):
    """Colour of the point (x, y) in 64-pixel units, or None outside."""
    if not rounded_square(x, y, 1, 1, 63, 63, 12):
        return None
    # Chip body and its pins on the left and right.
    if 18 <= x <= 46 and 14 <= y <= 50:
        in_arrow_shaft = 28 <= x <= 36 and 18 <= y <= 34
        in_arrow_head = 34 <= y <= 46 and abs(x - 32) <= (46 - y) * 0.9
        if in_arrow_shaft or in_arrow_head:
            return ARROW
        return CHIP
    for pin_top in range(17, 48, 8):
        if pin_top <= y <= pin_top + 3 and (10 <= x < 18 or 46 < x <= 54):
            return PIN
    return BACKGROUND


def render():
    rows = []
    for py in range(SIZE):
        row = bytearray([0])  # filter: none
        for px in range(SIZE):
            acc = [0, 0, 0, 0]
            for sy in range(SUPER):
                for sx in range(SUPER):
                    c = colour_at(px + (sx + 0.5) / SUPER, py + (sy + 0.5) / SUPER)
                    if c is not None:
                        acc[0] += c[0]
                        acc[1] += c[1]
                        acc[2] += c[2]
                        acc[3] += 1
            n = SUPER * SUPER
            if acc[3]:
                row += bytes([acc[0] // acc[3], acc[1] // acc[3], acc[2] // acc[3],
                              255 * acc[3] // n])
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return b"".join(rows)


def png(pixels):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(pixels, 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else "quorvane.png"
    with open(out, "wb") as f:
        f.write(png(render()))
