#!/usr/bin/env bash
# Makes the fuzzer's seed files, a folder per format under OUT (default fuzz/campaigns/seeds): small pictures of
# each variant the decoders read, among them HEIC, AVIF, JPEG XL (and the JPEGs it carries), DNG, arithmetic-coded
# JPEG, CMYK JPEG and TIFF with a profile, and files carrying EXIF. Made from Debian's tools each time rather than stored; a tool that is
# missing costs only its own seeds, and says so.
# Usage: fuzz/make-seeds.sh [OUT]
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
out="${1:-fuzz/campaigns/seeds}"
mkdir -p "$out"/{png,jpeg,gif,webp,tiff,heif,jxl,bmp,ico,raw}
im=/usr/bin/convert-im6.q16
cmykProfile=/usr/share/color/icc/ghostscript/default_cmyk.icc
missed=0

# try NAME COMMAND...: runs one maker; a failure is counted and said, and leaves no file.
try() {
  local name="$1"
  shift
  "$@" >/dev/null 2>&1 && [[ -s "$name" ]] && return 0
  missed=$((missed + 1))
  echo "make-seeds: could not make $name" >&2
  rm -f "$name"
}

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
rgb="$scratch/rgb.png" rgba="$scratch/rgba.png"
"$im" -size 37x23 gradient:red-blue -colorspace sRGB -type TrueColor "PNG24:$rgb" || exit 1
"$im" "$rgb" \( -size 37x23 gradient:white-black \) -alpha off -compose CopyOpacity -composite "PNG32:$rgba"

for variant in "PNG24:rgb" "PNG32:rgba" "PNG8:palette" "PNG48:rgb16" "PNG64:rgba16"; do
  try "$out/png/${variant#*:}.png" "$im" "$rgba" "${variant%%:*}:$out/png/${variant#*:}.png"
done
try "$out/png/grey.png" "$im" "$rgb" -colorspace Gray "$out/png/grey.png"
try "$out/png/interlaced.png" "$im" "$rgba" -interlace PNG "$out/png/interlaced.png"
try "$out/png/grey1.png" "$im" "$rgb" -colorspace Gray -depth 1 "$out/png/grey1.png"

try "$out/jpeg/baseline.jpg" "$im" "$rgb" "$out/jpeg/baseline.jpg"
try "$out/jpeg/progressive.jpg" "$im" "$rgb" -interlace JPEG "$out/jpeg/progressive.jpg"
try "$out/jpeg/grey.jpg" "$im" "$rgb" -colorspace Gray "$out/jpeg/grey.jpg"
try "$out/jpeg/444.jpg" "$im" "$rgb" -sampling-factor 1x1 "$out/jpeg/444.jpg"
try "$out/jpeg/restarts.jpg" "$im" "$rgb" -define jpeg:restart-interval=1 "$out/jpeg/restarts.jpg"
if command -v jpegtran >/dev/null; then
  try "$out/jpeg/arithmetic.jpg" jpegtran -arithmetic -outfile "$out/jpeg/arithmetic.jpg" "$out/jpeg/baseline.jpg"
  try "$out/jpeg/arithmetic-progressive.jpg" \
    jpegtran -arithmetic -progressive -outfile "$out/jpeg/arithmetic-progressive.jpg" "$out/jpeg/baseline.jpg"
else
  echo "make-seeds: no jpegtran (libjpeg-turbo-progs): no arithmetic-coded JPEG seeds" >&2
fi

# Pillow writes what ImageMagick cannot be told to: EXIF blocks, CMYK with an embedded profile, Adobe's
# inverted CMYK.
/usr/bin/python3 - "$out" "$rgb" "$cmykProfile" <<'PY' || echo "make-seeds: Pillow seeds failed" >&2
import os, sys
from PIL import Image
out, rgbPath, profilePath = sys.argv[1:4]
rgb = Image.open(rgbPath).convert("RGB")
rgba = rgb.copy()
rgba.putalpha(Image.linear_gradient("L").resize(rgb.size))
exif = Image.Exif()
exif[0x0112] = 6  # Orientation: turned
exif[0x010E] = "seed"
exifBytes = exif.tobytes()
profile = open(profilePath, "rb").read() if os.path.exists(profilePath) else None
cmyk = rgb.convert("CMYK")
saves = [
    (rgb, "jpeg/exif.jpg", dict(exif=exifBytes)),
    (rgb, "png/exif.png", dict(exif=exifBytes)),
    (rgba, "webp/exif.webp", dict(exif=exifBytes, lossless=True)),
    (rgb, "tiff/exif.tif", dict(exif=exifBytes)),
    (cmyk, "jpeg/cmyk.jpg", dict()),
    (cmyk, "tiff/cmyk.tif", dict(compression="tiff_lzw")),
]
if profile:
    saves += [
        (cmyk, "jpeg/cmyk-profile.jpg", dict(icc_profile=profile)),
        (cmyk, "tiff/cmyk-profile.tif", dict(icc_profile=profile)),
    ]
for image, name, options in saves:
    image.save(os.path.join(out, name), **options)
PY

try "$out/gif/plain.gif" "$im" "$rgb" "$out/gif/plain.gif"
try "$out/gif/interlaced.gif" "$im" "$rgb" -interlace GIF "$out/gif/interlaced.gif"
try "$out/gif/transparent.gif" "$im" "$rgba" "$out/gif/transparent.gif"
try "$out/gif/animated.gif" "$im" -delay 10 "$rgb" \( "$rgb" -negate -crop 20x10+5+5 \) "$out/gif/animated.gif"
try "$out/gif/offset.gif" "$im" "$rgb" -crop 20x10+7+3 "$out/gif/offset.gif"

try "$out/webp/lossy.webp" "$im" "$rgb" "$out/webp/lossy.webp"
try "$out/webp/lossless.webp" "$im" "$rgba" -define webp:lossless=true "$out/webp/lossless.webp"
try "$out/webp/alpha.webp" "$im" "$rgba" "$out/webp/alpha.webp"
try "$out/webp/animated.webp" "$im" -delay 10 "$rgb" \( "$rgb" -negate \) "$out/webp/animated.webp"

for compression in None LZW Zip RLE JPEG; do
  try "$out/tiff/$compression.tif" "$im" "$rgb" -compress "$compression" "$out/tiff/$compression.tif"
done
try "$out/tiff/tiled.tif" "$im" "$rgba" -define tiff:tile-geometry=16x16 "$out/tiff/tiled.tif"
try "$out/tiff/grey16.tif" "$im" "$rgb" -colorspace Gray -depth 16 "$out/tiff/grey16.tif"
try "$out/tiff/palette.tif" "$im" "$rgb" -type Palette "$out/tiff/palette.tif"
try "$out/tiff/pages.tif" "$im" "$rgb" "$rgba" "$out/tiff/pages.tif"

if command -v heif-enc >/dev/null; then
  try "$out/heif/lossy.heic" heif-enc -q 40 -o "$out/heif/lossy.heic" "$rgb"
  try "$out/heif/alpha.heic" heif-enc -q 40 -o "$out/heif/alpha.heic" "$rgba"
  try "$out/heif/lossy.avif" heif-enc -A -q 40 -o "$out/heif/lossy.avif" "$rgb"
  try "$out/heif/lossless.avif" heif-enc -A -L -o "$out/heif/lossless.avif" "$rgb"
  # Grids, as phones store photos, small enough to fuzz: cropped, turned and mirrored, AV1 tiles, alpha, and
  # one tile repeated.
  grid=(/usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/../tests/support/make_heif_grid.py")
  try "$out/heif/grid.heic" "${grid[@]}" "$rgb" "$out/heif/grid.heic" --tile 64 --size 100x70 --quality 30
  try "$out/heif/grid-turned.heic" "${grid[@]}" "$rgb" "$out/heif/grid-turned.heic" --tile 64 --size 100x70 \
    --quality 30 --rotate 90 --mirror-axis 1 --exif-orientation 6
  try "$out/heif/grid.avif" "${grid[@]}" "$rgb" "$out/heif/grid.avif" --tile 64 --size 100x70 --quality 30 --avif
  try "$out/heif/grid-alpha.heic" "${grid[@]}" "$rgba" "$out/heif/grid-alpha.heic" --tile 64 --size 100x70 \
    --quality 30 --alpha
  try "$out/heif/grid-repeated.heic" "${grid[@]}" "$rgb" "$out/heif/grid-repeated.heic" --tile 64 \
    --size 640x640 --quality 30 --repeat
else
  echo "make-seeds: no heif-enc (libheif-examples): HEIC and AVIF seeds from ImageMagick only" >&2
  try "$out/heif/lossy.heic" "$im" "$rgb" -quality 40 "HEIC:$out/heif/lossy.heic"
  try "$out/heif/lossy.avif" "$im" "$rgb" -quality 40 "AVIF:$out/heif/lossy.avif"
fi

for variant in "BMP3:24" "BMP2:os2" "BMP:v5"; do
  try "$out/bmp/${variant#*:}.bmp" "$im" "$rgb" "${variant%%:*}:$out/bmp/${variant#*:}.bmp"
done
try "$out/bmp/alpha.bmp" "$im" "$rgba" "$out/bmp/alpha.bmp"
try "$out/bmp/palette8.bmp" "$im" "$rgb" -type Palette "BMP3:$out/bmp/palette8.bmp"
try "$out/bmp/rle8.bmp" "$im" "$rgb" -type Palette -compress RLE "BMP3:$out/bmp/rle8.bmp"
try "$out/bmp/mono.bmp" "$im" "$rgb" -monochrome "BMP3:$out/bmp/mono.bmp"
try "$out/bmp/rgb565.bmp" "$im" "$rgb" -define bmp:subtype=RGB565 "$out/bmp/rgb565.bmp"

try "$out/ico/sizes.ico" "$im" "$rgba" -define icon:auto-resize=16,32 "$out/ico/sizes.ico"
try "$out/ico/one.ico" "$im" "$rgb" -resize 16x16 "$out/ico/one.ico"
try "$out/ico/png.ico" "$im" "$rgba" -resize 64x64 -define icon:auto-resize=64 -define ico:format=png \
  "$out/ico/png.ico"

if command -v cjxl >/dev/null; then
  try "$out/jxl/lossy.jxl" cjxl "$rgb" "$out/jxl/lossy.jxl" -d 2
  try "$out/jxl/lossless.jxl" cjxl "$rgb" "$out/jxl/lossless.jxl" -d 0
  try "$out/jxl/alpha.jxl" cjxl "$rgba" "$out/jxl/alpha.jxl" -d 1
  try "$out/jxl/rgba16.jxl" cjxl "$out/png/rgba16.png" "$out/jxl/rgba16.jxl" -d 0
  try "$out/jxl/grey.jxl" cjxl "$out/png/grey.png" "$out/jxl/grey.jxl" -d 0
  # cjxl takes an animation of whole frames only.
  "$im" -delay 10 "$rgb" \( "$rgb" -negate \) "$scratch/animated.gif"
  try "$out/jxl/animated.jxl" cjxl "$scratch/animated.gif" "$out/jxl/animated.jxl"
  try "$out/jxl/jpeg.jxl" cjxl "$out/jpeg/baseline.jpg" "$out/jxl/jpeg.jxl"
  try "$out/jxl/jpeg-exif.jxl" cjxl "$out/jpeg/exif.jpg" "$out/jxl/jpeg-exif.jxl"
  try "$out/jxl/exif.jxl" cjxl "$out/png/exif.png" "$out/jxl/exif.jxl" -d 1
else
  echo "make-seeds: no cjxl (libjxl-tools): no JPEG XL seeds" >&2
fi

# DNGs written by hand (no camera raw sample ships in Debian): a 16-bit mosaic in either layout, with levels,
# white balance, matrix and orientation.
try "$out/raw/rggb.dng" /usr/bin/python3 scripts/write-dng.py "$out/raw/rggb.dng" rggb 1 38 24
try "$out/raw/bggr-turned.dng" /usr/bin/python3 scripts/write-dng.py "$out/raw/bggr-turned.dng" bggr 6 38 24

echo "make-seeds: $(find "$out" -type f | wc -l) seeds in $out ($missed could not be made)"
