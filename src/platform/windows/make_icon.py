#!/usr/bin/env python3
"""Draws the Windows program's icon, a landscape photograph on a white card, and writes it as an .ico file
with the sizes Explorer asks for (16 to 48 pixels as 32-bit bitmaps, 256 as PNG).

Usage: make_icon.py OUTPUT.ico
"""
import math
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 256)

CARD = (0.08, 0.16, 0.92, 0.84)  # left, top, right, bottom
CARD_RADIUS = 0.07
BORDER = 0.06
SHADOW_OFFSET = 0.035


def inside_rounded(u, v, box, radius):
    left, top, right, bottom = box
    dx = max(left + radius - u, 0.0, u - (right - radius))
    dy = max(top + radius - v, 0.0, v - (bottom - radius))
    return dx * dx + dy * dy <= radius * radius and left <= u <= right and top <= v <= bottom


def picture(u, v):
    """The photograph inside the card's border: sky, sun, a far ridge and a near hill."""
    left, top, right, bottom = CARD[0] + BORDER, CARD[1] + BORDER, CARD[2] - BORDER, CARD[3] - BORDER
    x = (u - left) / (right - left)
    y = (v - top) / (bottom - top)
    near = 0.72 - 0.10 * math.sin(2.4 * x + 0.6)
    if y >= near:
        return (46, 125, 50)
    far = 0.36 + 0.75 * abs(x - 0.34)
    if y >= far:
        return (96, 150, 110)
    if (u - 0.66) ** 2 + (v - 0.36) ** 2 <= 0.075 ** 2:
        return (255, 196, 40)
    t = max(0.0, min(1.0, y / 0.7))
    return (int(52 + 110 * t), int(130 + 80 * t), int(220 + 30 * t))


def sample(u, v):
    """The icon's colour and opacity at a point of the unit square, y downwards."""
    inner = (CARD[0] + BORDER, CARD[1] + BORDER, CARD[2] - BORDER, CARD[3] - BORDER)
    if inside_rounded(u, v, inner, CARD_RADIUS * 0.4):
        return (*picture(u, v), 255)
    if inside_rounded(u, v, CARD, CARD_RADIUS):
        return (250, 250, 250, 255)
    shadow = (CARD[0] + SHADOW_OFFSET, CARD[1] + SHADOW_OFFSET, CARD[2] + SHADOW_OFFSET,
              CARD[3] + SHADOW_OFFSET)
    if inside_rounded(u, v, shadow, CARD_RADIUS):
        return (0, 0, 0, 70)
    return (0, 0, 0, 0)


def render(size):
    """Rows of (r, g, b, a), top first, each pixel the mean of a grid of samples; colour weighted by opacity."""
    grid = 4 if size <= 48 else 2
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            r = g = b = a = 0
            for sy in range(grid):
                for sx in range(grid):
                    cr, cg, cb, ca = sample((px + (sx + 0.5) / grid) / size, (py + (sy + 0.5) / grid) / size)
                    r += cr * ca
                    g += cg * ca
                    b += cb * ca
                    a += ca
            count = grid * grid
            row.append((r // a, g // a, b // a, a // count) if a else (0, 0, 0, 0))
        rows.append(row)
    return rows


def bitmap_entry(size, rows):
    """A 32-bit icon bitmap: its header gives twice the height (colour, then the AND mask), rows bottom first."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    mask_stride = ((size + 31) // 32) * 4
    return header + pixels + bytes(mask_stride * size)  # alpha decides; the mask hides nothing


def png_entry(size, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = b"".join(b"\0" + b"".join(bytes(pixel) for pixel in row) for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    images = [(size, (png_entry if size >= 256 else bitmap_entry)(size, render(size))) for size in SIZES]
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = len(directory) + 16 * len(images)
    entries = b""
    for size, data in images:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(sys.argv[1], "wb") as out:
        out.write(directory + entries + b"".join(data for _, data in images))
    return 0


if __name__ == "__main__":
    sys.exit(main())
