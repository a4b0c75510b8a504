#!/usr/bin/env python3
"""Writes a HEIF grid image the way phones store photos: the picture cut into tiles, each tile coded as a
picture of its own by heif-enc (HEVC, or AV1 with --avif), and a grid item that lays them out, crops them to
the picture's size and may turn or mirror the result; with an EXIF block, an ICC profile or an nclx box, and
the tiles' alpha as an alpha grid of its own.

Usage: make_heif_grid.py SOURCE OUT [--tile N | --tile-size WxH] [options]; see --help. SOURCE is any picture
ImageMagick reads; the grid's picture is SOURCE as it is (its size, unless --size crops it further). The
tools it runs are Debian's: ImageMagick (convert-im6.q16) and heif-enc (libheif-examples).
"""
import argparse
import concurrent.futures
import os
import struct
import subprocess
import sys
import tempfile

IM = "convert-im6.q16"


def box(kind, payload, version=None, flags=0):
    head = b"" if version is None else struct.pack(">I", (version << 24) | flags)
    return struct.pack(">I", 8 + len(head) + len(payload)) + kind + head + payload


def children(data, start, end):
    """The boxes between start and end: (type, payload start, payload end)."""
    at = start
    while at + 8 <= end:
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        head = 8
        if size == 1:
            size, head = struct.unpack(">Q", data[at + 8:at + 16])[0], 16
        elif size == 0:
            size = end - at
        yield kind, at + head, at + size
        at += size


def read_uint(data, at, size):
    return int.from_bytes(data[at:at + size], "big") if size else 0


class CodedPicture:
    """One heif-enc file's primary image (and its alpha), as the grid takes them: properties and data."""

    def __init__(self, path):
        data = open(path, "rb").read()
        self.items, self.props, self.assoc, self.refs, primary = {}, [], {}, [], None
        for kind, start, end in children(data, 0, len(data)):
            if kind != b"meta":
                continue
            for sub, s, e in children(data, start + 4, end):
                if sub == b"pitm":
                    primary = read_uint(data, s + 4, 2 if data[s] == 0 else 4)
                elif sub == b"iinf":
                    version = data[s]
                    for _, fs, _ in children(data, s + 4 + (2 if version == 0 else 4), e):
                        ver = data[fs]
                        wide = 2 if ver == 2 else 4
                        item = read_uint(data, fs + 4, wide)
                        self.items.setdefault(item, {})["type"] = data[fs + 4 + wide + 2:fs + 4 + wide + 6]
                elif sub == b"iloc":
                    self.read_iloc(data, s, e)
                elif sub == b"iref":
                    wide = 4 if data[s] else 2
                    for ref, rs, re in children(data, s + 4, e):
                        source = read_uint(data, rs, wide)
                        count = read_uint(data, rs + wide, 2)
                        targets = [read_uint(data, rs + wide + 2 + i * wide, wide) for i in range(count)]
                        self.refs.append((ref, source, targets))
                elif sub == b"iprp":
                    for p, ps, pe in children(data, s, e):
                        if p == b"ipco":
                            self.props = [(k, data[a:b]) for k, a, b in children(data, ps, pe)]
                        elif p == b"ipma":
                            self.read_ipma(data, ps, pe)
        for item in self.items.values():
            item["data"] = b"".join(data[o:o + n] for o, n in item.get("extents", []))
        self.primary = primary
        self.alpha = next((s for r, s, t in self.refs if r == b"auxl" and t == [primary]), None)


    def read_iloc(self, data, s, e):
        version = data[s]
        sizes = read_uint(data, s + 4, 2)
        off_size, len_size, base_size = sizes >> 12, (sizes >> 8) & 15, (sizes >> 4) & 15
        index_size = sizes & 15 if version >= 1 else 0
        wide = 2 if version < 2 else 4
        count = read_uint(data, s + 6, wide)
        at = s + 6 + wide
        for _ in range(count):
            item = read_uint(data, at, wide)
            at += wide
            if version >= 1:
                at += 2
            at += 2
            base = read_uint(data, at, base_size)
            at += base_size
            extents = read_uint(data, at, 2)
            at += 2
            spans = []
            for _ in range(extents):
                at += index_size
                offset = read_uint(data, at, off_size)
                length = read_uint(data, at + off_size, len_size)
                at += off_size + len_size
                spans.append((base + offset, length))
            self.items.setdefault(item, {})["extents"] = spans

    def read_ipma(self, data, s, e):
        version, flags = data[s], read_uint(data, s + 1, 3)
        count = read_uint(data, s + 4, 4)
        at = s + 8
        for _ in range(count):
            item = read_uint(data, at, 2 if version < 1 else 4)
            at += 2 if version < 1 else 4
            n = data[at]
            at += 1
            indices = []
            for _ in range(n):
                if flags & 1:
                    value = read_uint(data, at, 2) & 0x7FFF
                    at += 2
                else:
                    value = data[at] & 0x7F
                    at += 1
                if value:
                    indices.append(value - 1)
            self.assoc[item] = indices

    def picture(self, item):
        """(type, data, [(property type, bytes)]) of an item, without its size (ispe)."""
        props = [self.props[i] for i in self.assoc.get(item, [])]
        return self.items[item]["type"], self.items[item]["data"], [p for p in props if p[0] != b"ispe"]


def exif_block(orientation):
    """A big-endian TIFF block holding Orientation and a Make, with the "Exif\\0\\0" prefix and its offset."""
    make = b"tojpeg bench\0"
    entries = 2
    ifd_end = 8 + 2 + entries * 12 + 4
    tiff = b"MM\0*" + struct.pack(">I", 8) + struct.pack(">H", entries)
    tiff += struct.pack(">HHII", 0x010F, 2, len(make), ifd_end)
    tiff += struct.pack(">HHIHH", 0x0112, 3, 1, orientation, 0)
    tiff += struct.pack(">I", 0) + make
    return struct.pack(">I", 6) + b"Exif\0\0" + tiff


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("source")
    parser.add_argument("out")
    parser.add_argument("--tile", type=int, default=512, help="square tiles of N pixels")
    parser.add_argument("--tile-size", help="tiles of WxH pixels")
    parser.add_argument("--size", help="the grid's picture, WxH, cropped from the tiles' canvas")
    parser.add_argument("--avif", action="store_true", help="AV1 tiles")
    parser.add_argument("--quality", type=int, default=75)
    parser.add_argument("--chroma", choices=["420", "422", "444"])
    parser.add_argument("--bit-depth", type=int, default=8)
    parser.add_argument("--matrix", type=int, help="nclx matrix coefficients of the tiles' coding")
    parser.add_argument("--full-range", type=int, default=1)
    parser.add_argument("--alpha", action="store_true", help="keep SOURCE's alpha as an alpha grid")
    parser.add_argument("--rotate", type=int, default=0, help="irot: degrees anticlockwise (0, 90, 180, 270)")
    parser.add_argument("--mirror-axis", type=int, choices=[0, 1], help="imir with this axis, after any irot")
    parser.add_argument("--exif-orientation", type=int, help="an EXIF block with this Orientation")
    parser.add_argument("--icc", help="an ICC profile for the grid")
    parser.add_argument("--repeat", action="store_true", help="every cell shows the first tile")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    args = parser.parse_args()

    tile_w, tile_h = (args.tile, args.tile)
    if args.tile_size:
        tile_w, tile_h = (int(v) for v in args.tile_size.split("x"))
    width, height = (int(v) for v in subprocess.check_output(
        [IM, args.source + "[0]", "-format", "%w %h", "info:"]).split())
    if args.size:
        width, height = (int(v) for v in args.size.split("x"))
    columns, rows = -(-width // tile_w), -(-height // tile_h)
    with tempfile.TemporaryDirectory() as work:
        # The tiles' canvas: the picture, its last row and column repeated out to whole tiles; with --repeat,
        # the first tile alone.
        depth = ["-depth", "16"] if args.bit_depth > 8 else ["-depth", "8"]
        kind = "PNG64:" if args.alpha and args.bit_depth > 8 else "PNG32:" if args.alpha else \
            "PNG48:" if args.bit_depth > 8 else "PNG24:"
        alpha = [] if args.alpha else ["-alpha", "off"]
        canvas = (tile_w, tile_h) if args.repeat else (columns * tile_w, rows * tile_h)
        subprocess.check_call([IM, args.source + "[0]", *alpha, "-crop", f"{width}x{height}+0+0", "+repage",
                               "-virtual-pixel", "edge", "-define",
                               f"distort:viewport={canvas[0]}x{canvas[1]}+0+0",
                               "-distort", "SRT", "0", "+repage", *depth, "-crop", f"{tile_w}x{tile_h}",
                               "+repage", kind + os.path.join(work, "tile-%04d.png")])
        count = 1 if args.repeat else rows * columns

        def encode(index):
            out = os.path.join(work, f"tile-{index:04d}.heif")
            command = ["heif-enc", "-q", str(args.quality), "-o", out, "--full_range_flag",
                       str(args.full_range)]
            if args.avif:
                command.append("-A")
            if args.chroma:
                command += ["-p", "chroma=" + args.chroma]
            if args.bit_depth > 8:
                command += ["-b", str(args.bit_depth)]
            if args.matrix is not None:
                command += ["--matrix_coefficients", str(args.matrix)]
            command.append(os.path.join(work, f"tile-{index:04d}.png"))
            subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            coded = CodedPicture(out)
            kind = coded.items[coded.primary]["type"]
            if kind not in (b"hvc1", b"av01"):
                sys.exit(f"heif-enc made a {kind} of a tile, not a coded picture (tiles need 64 pixels a side)")
            return coded

        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            tiles = list(pool.map(encode, range(count)))

    props, assoc = [], {}

    def prop(kind, payload, essential=False):
        if (kind, payload) not in [p for p, _ in props]:
            props.append(((kind, payload), essential))
        return [p for p, _ in props].index((kind, payload)) + 1

    def associate(item, index, essential=False):
        assoc.setdefault(item, []).append((index, essential))

    items = []  # (id, type, data, hidden, in idat)
    refs = []
    grid_id, next_id = 1, 2
    cells = rows * columns
    tile_ids = [next_id + i for i in range(count)]
    next_id += count
    alpha_grid_id = None
    if args.alpha:
        alpha_grid_id = next_id
        alpha_ids = [next_id + 1 + i for i in range(count)]
        next_id += 1 + count

    def grid_record():
        wide = width > 65535 or height > 65535
        return bytes([0, 1 if wide else 0, rows - 1, columns - 1]) + struct.pack(
            ">II" if wide else ">HH", width, height)

    items.append((grid_id, b"grid", grid_record(), False, True))
    for i, tile in enumerate(tiles):
        kind, data, tile_props = tile.picture(tile.primary)
        items.append((tile_ids[i], kind, data, True, False))
        for p in tile_props:
            associate(tile_ids[i], prop(*p), p[0] in (b"hvcC", b"av1C"))
        associate(tile_ids[i], prop(b"ispe", struct.pack(">III", 0, tile_w, tile_h)))
        if args.alpha:
            kind, data, alpha_props = tile.picture(tile.alpha)
            items.append((alpha_ids[i], kind, data, True, False))
            for p in alpha_props:
                associate(alpha_ids[i], prop(*p), p[0] in (b"hvcC", b"av1C", b"auxC"))
            associate(alpha_ids[i], prop(b"ispe", struct.pack(">III", 0, tile_w, tile_h)))
    cell_tiles = [tile_ids[0 if args.repeat else i] for i in range(cells)]
    refs.append((b"dimg", grid_id, cell_tiles))

    # The grid's own properties: size, colour, then the transforms in the order they apply.
    associate(grid_id, prop(b"ispe", struct.pack(">III", 0, width, height)))
    first = tiles[0].picture(tiles[0].primary)[2]
    for kind, payload in first:
        if kind == b"pixi" or (kind == b"colr" and payload[:4] == b"nclx" and not args.icc):
            associate(grid_id, prop(kind, payload))
    if args.icc:
        associate(grid_id, prop(b"colr", b"prof" + open(args.icc, "rb").read()))
    transforms = []
    if args.rotate:
        transforms.append((b"irot", bytes([args.rotate // 90 % 4])))
    if args.mirror_axis is not None:
        transforms.append((b"imir", bytes([args.mirror_axis])))
    for kind, payload in transforms:
        associate(grid_id, prop(kind, payload), True)
    if args.alpha:
        items.append((alpha_grid_id, b"grid", grid_record(), True, True))
        refs.append((b"dimg", alpha_grid_id, [alpha_ids[0 if args.repeat else i] for i in range(cells)]))
        refs.append((b"auxl", alpha_grid_id, [grid_id]))
        associate(alpha_grid_id, prop(b"ispe", struct.pack(">III", 0, width, height)))
        aux = next(p for p in tiles[0].picture(tiles[0].alpha)[2] if p[0] == b"auxC")
        associate(alpha_grid_id, prop(*aux), True)
        for kind, payload in transforms:
            associate(alpha_grid_id, prop(kind, payload), True)
    if args.exif_orientation:
        exif_id = next_id
        items.append((exif_id, b"Exif", exif_block(args.exif_orientation), False, False))
        refs.append((b"cdsc", exif_id, [grid_id]))

    big = next_id > 0xFFFF
    hdlr = box(b"hdlr", b"\0" * 4 + b"pict" + b"\0" * 13, 0)
    pitm = box(b"pitm", struct.pack(">I" if big else ">H", grid_id), 1 if big else 0)
    infe = b"".join(box(b"infe", struct.pack(">I" if big else ">H", i) + b"\0\0" + kind + b"\0",
                        3 if big else 2, 1 if hidden else 0) for i, kind, _, hidden, _ in items)
    iinf = box(b"iinf", struct.pack(">I", len(items)) + infe, 1)
    iref = box(b"iref", b"".join(
        box(kind, struct.pack(">I" if big else ">H", source) + struct.pack(">H", len(targets)) +
            b"".join(struct.pack(">I" if big else ">H", t) for t in targets))
        for kind, source, targets in refs), 1 if big else 0)
    # A full box's payload holds its version and flags already.
    ipco = box(b"ipco", b"".join(box(kind, payload) for (kind, payload), _ in props))
    wide_index = len(props) > 127
    ipma_body = struct.pack(">I", len(assoc))
    for item, indices in assoc.items():
        ipma_body += struct.pack(">I" if big else ">H", item) + bytes([len(indices)])
        for index, essential in indices:
            if wide_index:
                ipma_body += struct.pack(">H", (0x8000 if essential else 0) | index)
            else:
                ipma_body += bytes([(0x80 if essential else 0) | index])
    ipma = box(b"ipma", ipma_body, 1 if big else 0, 1 if wide_index else 0)
    iprp = box(b"iprp", ipco + ipma)
    idat_items = [(i, data) for i, _, data, _, in_idat in items if in_idat]
    idat = box(b"idat", b"".join(data for _, data in idat_items))
    mdat_items = [(i, data) for i, _, data, _, in_idat in items if not in_idat]

    def iloc(mdat_start):
        body = bytes([0x44, 0x00]) + struct.pack(">I" if big else ">H", len(items))
        idat_at, mdat_at = 0, mdat_start
        for i, _, data, _, in_idat in items:
            body += struct.pack(">I" if big else ">H", i) + struct.pack(">HH", 1 if in_idat else 0, 0)
            body += struct.pack(">HII", 1, idat_at if in_idat else mdat_at, len(data))
            if in_idat:
                idat_at += len(data)
            else:
                mdat_at += len(data)
        return box(b"iloc", body, 2 if big else 1)

    brands = (b"avif", [b"mif1", b"avif", b"miaf"]) if args.avif else (b"heic", [b"mif1", b"heic"])
    ftyp = box(b"ftyp", brands[0] + b"\0\0\0\0" + b"".join(brands[1]))
    meta_size = len(box(b"meta", hdlr + pitm + iloc(0) + iinf + iref + iprp + idat, 0))
    mdat_start = len(ftyp) + meta_size + 16
    meta = box(b"meta", hdlr + pitm + iloc(mdat_start) + iinf + iref + iprp + idat, 0)
    mdat_payload = b"".join(data for _, data in mdat_items)
    mdat = struct.pack(">I", 1) + b"mdat" + struct.pack(">Q", 16 + len(mdat_payload))
    with open(args.out, "wb") as out:
        out.write(ftyp + meta + mdat + mdat_payload)
    return 0


if __name__ == "__main__":
    sys.exit(main())
