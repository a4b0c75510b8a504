#!/usr/bin/env python3
"""Writes a camera raw file for the fuzzer's seeds and the benchmark: an uncompressed 16-bit DNG whose colour
filter array mosaic samples a picture (a binary PPM) or, without one, a pattern of the given size, with black
and white levels, an as-shot white balance, a colour matrix and an orientation. No camera raw sample ships in
Debian, so these are made.

Usage: write-dng.py OUT (rggb|bggr) ORIENTATION (PICTURE.ppm | WIDTH HEIGHT)
"""
import struct
import sys

BLACK, WHITE = 256, 16383
NEUTRAL = (0.5, 1.0, 0.7)  # the camera's response to grey, green 1
# XYZ (D65) to camera: the camera's space is linear sRGB.
MATRIX = (3.2406, -1.5372, -0.4986, -0.9689, 1.8758, 0.0415, 0.0557, -0.2040, 1.0570)


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields, at = [], 0
    while len(fields) < 4:
        while data[at : at + 1].isspace():
            at += 1
        if data[at : at + 1] == b"#":
            at = data.index(b"\n", at)
            continue
        end = at
        while not data[end : end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    if fields[0] != b"P6" or int(fields[3]) != 255:
        sys.exit("write-dng.py: the picture must be an 8-bit binary PPM")
    width, height = int(fields[1]), int(fields[2])
    return width, height, data[at + 1 : at + 1 + width * height * 3]


def sample_tables():
    """For each channel, the raw sample of each 8-bit sRGB value, as its low and its high byte."""
    tables = []
    for neutral in NEUTRAL:
        low, high = bytearray(256), bytearray(256)
        for value in range(256):
            v = value / 255
            linear = v / 12.92 if v <= 0.04045 else ((v + 0.055) / 1.055) ** 2.4
            raw = round(BLACK + linear * neutral * (WHITE - BLACK))
            low[value], high[value] = raw & 0xFF, raw >> 8
        tables.append((bytes(low), bytes(high)))
    return tables


def mosaic(width, height, rgb, pattern):
    tables = sample_tables()
    out = bytearray(width * height * 2)
    for y in range(height):
        row = rgb[y * width * 3 : (y + 1) * width * 3]
        samples = bytearray(width)
        for phase in (0, 1):
            colour = pattern[(y % 2) * 2 + phase]
            samples[phase::2] = row[colour::3][phase::2]
        line = bytearray(width * 2)
        for phase in (0, 1):
            colour = pattern[(y % 2) * 2 + phase]
            low, high = tables[colour]
            part = bytes(samples[phase::2])
            line[phase * 2 :: 4] = part.translate(low)
            line[phase * 2 + 1 :: 4] = part.translate(high)
        out[y * width * 2 : (y + 1) * width * 2] = line
    return bytes(out)


def pattern_picture(width, height):
    return bytes(
        (x * 255 // max(1, width - 1), y * 255 // max(1, height - 1), (x * y) & 0xFF)[c]
        for y in range(height)
        for x in range(width)
        for c in range(3)
    )


def write(path, width, height, data, pattern, orientation):
    def rationals(values, signed):
        form = "<ii" if signed else "<II"
        return b"".join(struct.pack(form, round(v * 10000), 10000) for v in values)

    # tag: (type, count, value); a bytes value longer than four is stored after the directory.
    entries = {
        254: (4, 1, 0), 256: (4, 1, width), 257: (4, 1, height), 258: (3, 1, 16), 259: (3, 1, 1),
        262: (3, 1, 32803), 273: (4, 1, None), 274: (3, 1, orientation), 277: (3, 1, 1),
        278: (4, 1, height), 279: (4, 1, len(data)), 284: (3, 1, 1), 33421: (3, 2, struct.pack("<HH", 2, 2)),
        33422: (1, 4, bytes(pattern)), 50706: (1, 4, bytes([1, 4, 0, 0])), 50714: (4, 1, BLACK),
        50717: (4, 1, WHITE), 50721: (10, 9, rationals(MATRIX, True)), 50728: (5, 3, rationals(NEUTRAL, False)),
        50778: (3, 1, 21),
    }
    tags = sorted(entries)
    after = 8 + 2 + 12 * len(tags) + 4
    long_values = b"".join(v for _, _, v in entries.values() if isinstance(v, bytes) and len(v) > 4)
    directory, blobs = b"", b""
    for tag in tags:
        kind, count, value = entries[tag]
        if tag == 273:
            value = after + len(long_values)
        if isinstance(value, bytes) and len(value) > 4:
            directory += struct.pack("<HHII", tag, kind, count, after + len(blobs))
            blobs += value
        elif isinstance(value, bytes):
            directory += struct.pack("<HHI", tag, kind, count) + value.ljust(4, b"\0")
        elif kind == 3:
            directory += struct.pack("<HHIHH", tag, kind, count, value, 0)
        else:
            directory += struct.pack("<HHII", tag, kind, count, value)
    with open(path, "wb") as f:
        f.write(b"II*\0" + struct.pack("<IH", 8, len(tags)) + directory + b"\0\0\0\0" + blobs + data)


def main():
    if len(sys.argv) not in (5, 6) or sys.argv[2] not in ("rggb", "bggr"):
        sys.exit(__doc__.strip().splitlines()[-1])
    out, layout, orientation = sys.argv[1], sys.argv[2], int(sys.argv[3])
    pattern = (0, 1, 1, 2) if layout == "rggb" else (2, 1, 1, 0)
    if len(sys.argv) == 5:
        width, height, rgb = read_ppm(sys.argv[4])
    else:
        width, height = int(sys.argv[4]), int(sys.argv[5])
        rgb = pattern_picture(width, height)
    write(out, width, height, mosaic(width, height, rgb, pattern), pattern, orientation)


if __name__ == "__main__":
    main()
