#!/usr/bin/env python3
"""Makes the programs' Windows icon from the program's pictures: reads RGBA
PNGs (ui/icon/quorvane.png and quorvane-N.png, as ui/icon/make_icon.py draws
them) and writes a Windows .ico with the sizes the system asks for (16, 24,
32, 48, 64 and 256 pixels). Each size below 256 is a 32-bit image with its
alpha channel and the 1-bit mask older systems read; the 256-pixel image is
stored as the PNG itself, as Windows reads large icons. A size with no PNG of
its own is area-averaged from the next larger picture given below 256
pixels (never enlarged); the 256-pixel PNG must be given. Standard library only.

    make_ico.py OUTPUT.ico PICTURE.png...
"""
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 64, 256)
PNG_SIZE = 256  # stored as the PNG file itself


def png_size(path):
    """Width and height of a PNG, from its header."""
    with open(path, "rb") as f:
        data = f.read(24)
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        raise ValueError(f"{path} is not a PNG file")
    return struct.unpack(">II", data[16:24])


def read_png(path):
    """Width, height and rows of (r, g, b, a) tuples of an 8-bit RGBA or RGB PNG."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(f"{path} is not a PNG file")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace:
        raise ValueError(f"{path}: only 8-bit RGB or RGBA PNGs without interlacing are read")
    channels = 4 if colour == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous, pos = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[pos], bytearray(raw[pos + 1:pos + 1 + stride])
        pos += 1 + stride
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                pred = left if pa <= pb and pa <= pc else (up if pb <= pc else corner)
                line[i] = (line[i] + pred) & 0xFF
        previous = line
        pixels = []
        for x in range(width):
            px = tuple(line[x * channels:(x + 1) * channels])
            pixels.append(px if channels == 4 else px + (255,))
        rows.append(pixels)
    return width, height, rows


def resample(width, height, rows, size):
    """Area-averaged to size x size, colours weighted by their alpha."""
    out = []
    sx, sy = width / size, height / size
    for oy in range(size):
        line = []
        y0, y1 = oy * sy, (oy + 1) * sy
        for ox in range(size):
            x0, x1 = ox * sx, (ox + 1) * sx
            acc = [0.0, 0.0, 0.0, 0.0]
            area = 0.0
            for y in range(int(y0), min(height, int(-(-y1 // 1)))):
                wy = min(y + 1, y1) - max(y, y0)
                for x in range(int(x0), min(width, int(-(-x1 // 1)))):
                    w = wy * (min(x + 1, x1) - max(x, x0))
                    r, g, b, a = rows[y][x]
                    acc[0] += r * a * w
                    acc[1] += g * a * w
                    acc[2] += b * a * w
                    acc[3] += a * w
                    area += w
            alpha = acc[3] / area
            if acc[3] > 0:
                colour = [round(acc[i] / acc[3]) for i in range(3)]
            else:
                colour = [0, 0, 0]
            line.append((colour[0], colour[1], colour[2], round(alpha)))
        out.append(line)
    return out


def icon_image(pixels, size):
    """A 32-bit BMP icon image: the header, BGRA rows bottom up, the AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = bytearray()
    for row in reversed(pixels):
        for r, g, b, a in row:
            colour += bytes((b, g, r, a))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(pixels):
        bits = bytearray(mask_stride)
        for x, (_, _, _, a) in enumerate(row):
            if a < 128:  # transparent where the picture mostly is
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + bytes(colour) + bytes(mask)


def write_ico(path, images):
    count = len(images)
    directory = struct.pack("<HHH", 0, 1, count)
    offset = 6 + 16 * count
    entries, bodies = b"", b""
    for size, body in images:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(body), offset)
        offset += len(body)
        bodies += body
    with open(path, "wb") as f:
        f.write(directory + entries + bodies)


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: make_ico.py OUTPUT.ico PICTURE.png...")
    pictures = {}
    for path in sys.argv[2:]:
        width, height = png_size(path)
        if width != height or width not in SIZES:
            sys.exit(f"make_ico.py: {path} is {width} x {height} pixels; the icon's sizes are "
                     + ", ".join(f"{s} x {s}" for s in SIZES))
        pictures[width] = path
    if PNG_SIZE not in pictures:
        sys.exit(f"make_ico.py: no {PNG_SIZE} x {PNG_SIZE} picture given")
    images = []
    for size in SIZES:
        if size == PNG_SIZE:
            with open(pictures[size], "rb") as f:
                images.append((size, f.read()))
            continue
        if size in pictures:
            _, _, pixels = read_png(pictures[size])
        else:
            larger = [s for s in pictures if size < s < PNG_SIZE]
            if not larger:
                sys.exit(f"make_ico.py: no picture between {size} and {PNG_SIZE} pixels "
                         f"to make the {size} x {size} image from")
            width, height, rows = read_png(pictures[min(larger)])
            pixels = resample(width, height, rows, size)
        images.append((size, icon_image(pixels, size)))
    write_ico(sys.argv[1], images)


if __name__ == "__main__":
    main()
