#!/usr/bin/env bash
# The figures the bounds on what a file may hold for its size were set from (README, Limits): every distinct
# picture Debian's wallpaper packages ship (plasma-workspace-wallpapers, mate-backgrounds), saved as
# progressive JPEG (4:2:0 at quality 75, 4:4:4 at 95), interlaced PNG, deflated TIFF, GIF, lossy and
# lossless WebP, lossy JPEG XL (cjxl's default, distance 1) and an uncompressed DNG of its mosaic, each
# converted by tojpeg. For each format it prints the most bytes a decoder holds, and the
# most pixels, a byte of file, with the picture that needs them; the most bytes held a byte among the pictures
# that hold more than 64 MiB, the only ones the bound on bytes held a byte applies to; and every file tojpeg
# refuses.
# Figures only: it fails on nothing but a missing tool.
#
# Usage: bench/file_bounds.sh [path/to/tojpeg]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
binary="$(realpath "${1:-$root/build/tojpeg}")"
[[ -x "$binary" ]] || { echo "file_bounds.sh: $binary is missing: build first (./scripts/run.sh)" >&2; exit 2; }
source "$root/scripts/setup.sh"
tojpeg_install_packages python3-pil imagemagick libjxl-tools plasma-workspace-wallpapers mate-backgrounds ||
  exit 2

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
/usr/bin/python3 - "$binary" "$scratch" "$root" <<'PY'
import glob, hashlib, io, math, os, subprocess, sys
from PIL import Image

binary, scratch, root = sys.argv[1:4]
paths = sorted(p for p in glob.glob("/usr/share/wallpapers/**/*", recursive=True) +
               glob.glob("/usr/share/backgrounds/**/*", recursive=True)
               if p.lower().endswith((".jpg", ".jpeg", ".png")))
seen, pictures = set(), []
for path in paths:
    digest = hashlib.md5(open(path, "rb").read()).hexdigest()
    if digest not in seen:
        seen.add(digest)
        pictures.append(path)

def coefficients(w, h, subsampled):
    # libjpeg's coefficient buffer: 128 bytes a block.
    if subsampled:
        return math.ceil(w / 16) * math.ceil(h / 16) * 6 * 128
    return math.ceil(w / 8) * math.ceil(h / 8) * 3 * 128

# Each format: how it is saved, and what the decoder holds of it.
formats = {
    "progressive JPEG 4:2:0": ("a.jpeg", lambda im, p: im.save(p, "JPEG", quality=75, progressive=True),
                               lambda w, h: coefficients(w, h, True)),
    "progressive JPEG 4:4:4": ("b.jpeg", lambda im, p: im.save(p, "JPEG", quality=95, progressive=True,
                                                                subsampling=0),
                               lambda w, h: coefficients(w, h, False)),
    "interlaced PNG": ("c.png", lambda im, p: (im.save(p + ".plain.png"), subprocess.run(
        ["convert-im6.q16", p + ".plain.png", "-interlace", "PNG", p], check=True),
        os.remove(p + ".plain.png")), lambda w, h: w * h * 3),
    "deflated TIFF": ("d.tif", lambda im, p: im.save(p, "TIFF", compression="tiff_adobe_deflate"),
                      lambda w, h: w * h * 3),
    "GIF": ("e.gif", lambda im, p: im.quantize(256).save(p), lambda w, h: w * h),
    "lossy WebP": ("f.webp", lambda im, p: im.save(p, "WEBP", quality=75),
                   lambda w, h: w * h + 2 * math.ceil(w / 2) * math.ceil(h / 2)),
    "lossless WebP": ("g.webp", lambda im, p: im.save(p, "WEBP", lossless=True), lambda w, h: w * h * 7),
    # libjxl's frame at 8 bytes a pixel; LibRaw's samples at 2, its developed picture at 8 and the copy at 3.
    "lossy JPEG XL": ("h.jxl", lambda im, p: (im.save(p + ".png"), subprocess.run(
        ["cjxl", p + ".png", p, "-d", "1"], check=True, capture_output=True), os.remove(p + ".png")),
                      lambda w, h: w * h * 8),
    "DNG": ("i.dng", lambda im, p: (im.save(p + ".ppm"), subprocess.run(
        ["/usr/bin/python3", os.path.join(root, "scripts/write-dng.py"), p, "rggb", "1", p + ".ppm"],
        check=True), os.remove(p + ".ppm")), lambda w, h: w * h * 13),
}
most = {name: [(0, ""), (0, ""), (0, "")] for name in formats}
free_held = 64 << 20
refused = []
for path in pictures:
    im = Image.open(path).convert("RGB")
    w, h = im.size
    for name, (file, save, held) in formats.items():
        out = os.path.join(scratch, file)
        save(im, out)
        size = os.path.getsize(out)
        figures = (held(w, h) / size, w * h / size, held(w, h) / size if held(w, h) > free_held else 0)
        for i, figure in enumerate(figures):
            if figure > most[name][i][0]:
                most[name][i] = (figure, f"{os.path.relpath(path, '/usr/share')} {w}x{h}")
        if subprocess.run([binary, out], cwd=scratch).returncode != 0:
            refused.append(f"{path} as {name}")
        for leftover in (out, os.path.splitext(out)[0] + ".jpg"):
            if os.path.exists(leftover):
                os.remove(leftover)

print(f"{len(pictures)} pictures, {len(pictures) * len(formats)} files, {len(refused)} refused")
print(f"{'format':24} {'held bytes a byte':>18}  {'pixels a byte':>14}  {'past 64 MiB':>12}  pictures")
for name, ((held, heldAt), (pixels, pixelsAt), (large, largeAt)) in most.items():
    print(f"{name:24} {held:18.1f}  {pixels:14.1f}  {large:12.1f}  {heldAt}; {pixelsAt}; {largeAt or '-'}")
for line in refused:
    print("refused:", line)
PY
