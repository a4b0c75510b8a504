#!/usr/bin/env bash
# Converts a fixed set of photo-like pictures with tojpeg and with the tools a user could pick instead
# (ImageMagick, GraphicsMagick, libvips with one worker and with its default, Pillow, cjpeg, and heif-convert
# for HEIF), all at quality
# 75 with 4:2:0 chroma, and prints per input each tool's median wall time (hyperfine), its ratio to tojpeg,
# peak memory (GNU time), output bytes and PSNR against the picture the input was made from. Then tojpeg's
# own decode and encode times in-process, and how its time and memory grow from 1 to 100 megapixels.
# Figures only: it never fails on a timing.
#
# Usage: bench/compare.sh [--two-cores] [--quick] [--only GLOB] [--runs N] [--against OTHER_TOJPEG]
#                         [path/to/tojpeg]
#   --two-cores  run every command under `taskset -c 0,1`
#   --quick      the small and 4000x3000 inputs and the phone photos (HEIF, AVIF, JPEG XL, DNG) only, and no
#                growth series
#   --against    a second tojpeg build (for example main's) timed beside this one
#   --only GLOB  the inputs whose names match GLOB (a shell pattern, such as '*.jxl|*.dng'), and no growth series
# The inputs are made once into $TOJPEG_BENCH_DIR (default ~/.cache/tojpeg-bench) from fixed seeds, and the
# phone photos from a real photograph of Debian's plasma-workspace-wallpapers: a 4032x3024 HEIF grid of
# 512x512 HEVC tiles with EXIF and an ICC profile, as a phone stores it held level and held upright (the
# tiles turned by the grid, EXIF Orientation 6), a 11584x11584 grid that repeats one 64x64 tile, a lossy JPEG XL
# and a 16-bit RGGB DNG of it (scripts/write-dng.py; DNGs are measured against LibRaw's own development).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
runs=5
pin=()
quick=0
against=""
only=""
binary="$root/build/tojpeg"
while (($#)); do
  case "$1" in
    --two-cores) pin=(taskset -c 0,1) ;;
    --quick) quick=1 ;;
    --runs) runs="$2"; shift ;;
    --against) against="$(realpath "$2")"; shift ;;
    --only) only="$2"; shift ;;
    *) binary="$1" ;;
  esac
  shift
done
binary="$(realpath "$binary")"
[[ -x "$binary" ]] || { echo "compare.sh: $binary is missing: build first (./scripts/run.sh)" >&2; exit 2; }

# The peers and the tools that make the inputs, from Debian's packages.
need=()
for pair in hyperfine:hyperfine /usr/bin/time:time convert-im6.q16:imagemagick gm:graphicsmagick vips:libvips-tools \
  cjpeg:libjpeg-turbo-progs heif-enc:libheif-examples taskset:util-linux cjxl:libjxl-tools dcraw_emu:libraw-bin \
  /usr/share/wallpapers/Path/contents/images/2560x1600.jpg:plasma-workspace-wallpapers \
  /usr/share/color/icc/ghostscript/srgb.icc:libgs-common; do
  command -v "${pair%%:*}" >/dev/null || [[ -f "${pair%%:*}" ]] || need+=("${pair#*:}")
done
/usr/bin/python3 -c 'import PIL' 2>/dev/null || need+=(python3-pil)
if ((${#need[@]})); then
  echo "installing ${need[*]}..." >&2
  sudo=""
  ((EUID == 0)) || sudo=sudo
  $sudo apt-get install -y "${need[@]}" >/dev/null
fi

im=convert-im6.q16
data="${TOJPEG_BENCH_DIR:-$HOME/.cache/tojpeg-bench}"
mkdir -p "$data"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# A photo-like master: fractal structure with fine grain from a fixed seed, so the codecs see real detail.
master() {  # NAME WIDTH HEIGHT SEED
  local out="$data/$1.master.png"
  [[ -f "$out" ]] || $im -seed "$4" -size "$(($2 / 4))x$(($3 / 4))" plasma:fractal -blur 0x1 \
    -resize "${2}x${3}!" -seed "$4" -attenuate 0.25 +noise Gaussian -depth 8 PNG24:"$out"
  echo "$out"
}
make_input() {  # FILE MASTER ARGS...: the input, made from the master once
  local file="$data/$1" from="$2"
  shift 2
  [[ -f "$file" ]] || "$@" "$from" "$file"
}
# magick OPTIONS... CODER: FROM TO, as make_input calls it: ImageMagick from FROM into CODER:TO.
magick() {
  local from="${@: -2:1}" to="${@: -1}" coder="${@: -3:1}"
  $im "$from" "${@:1:$#-3}" "$coder$to"
}

echo "making inputs in $data (once)..." >&2
small="$(master small 640 480 11)"
gif="$(master gif 800 600 12)"
mid="$(master mid 4000 3000 13)"
# A source named .jpg would be its own destination, which tojpeg refuses to overwrite.
make_input small.png "$small" magick PNG24:
make_input screen.gif "$gif" magick -colors 256 GIF:
make_input baseline.jpeg "$mid" magick -quality 92 -sampling-factor 2x2 -interlace none JPEG:
make_input progressive.jpeg "$mid" magick -quality 92 -sampling-factor 2x2 -interlace JPEG JPEG:
make_input photo.bmp "$mid" magick -type TrueColor BMP3:
make_input lzw.tif "$mid" magick -compress LZW -define tiff:predictor=2 TIFF:
make_input photo.webp "$mid" magick -quality 80 WEBP:
# The phone photos: the wallpaper photograph enlarged to 12 MP with a little sensor grain, then tiled.
phone="$data/phone.master.png"
[[ -f "$phone" ]] || $im /usr/share/wallpapers/Path/contents/images/2560x1600.jpg -resize 4838x3024 -gravity center \
  -crop 4032x3024+0+0 +repage -seed 16 -attenuate 0.08 +noise Gaussian -depth 8 PNG24:"$phone"
portrait="$data/phone-portrait.master.png"
[[ -f "$portrait" ]] || $im "$phone" -rotate 90 PNG24:"$portrait"
grid=(/usr/bin/python3 "$root/tests/support/make_heif_grid.py")
icc=/usr/share/color/icc/ghostscript/srgb.icc
[[ -f "$data/phone-grid.heic" ]] || "${grid[@]}" "$phone" "$data/phone-grid.heic" --tile 512 --quality 75 \
  --exif-orientation 1 --icc "$icc"
[[ -f "$data/phone-grid-upright.heic" ]] || "${grid[@]}" "$phone" "$data/phone-grid-upright.heic" --tile 512 \
  --quality 75 --rotate 270 --exif-orientation 6 --icc "$icc"
[[ -f "$data/phone-plain.heic" ]] || heif-enc -q 75 "$phone" -o "$data/phone-plain.heic" >/dev/null
[[ -f "$data/phone-plain.avif" ]] || heif-enc -A -q 75 "$phone" -o "$data/phone-plain.avif" >/dev/null
repeated="$data/repeated.master.png"
[[ -f "$repeated" ]] || $im "$phone" -crop 64x64+2000+1500 +repage PNG24:"$repeated"
[[ -f "$data/repeated-grid.heic" ]] || "${grid[@]}" "$repeated" "$data/repeated-grid.heic" --tile 64 \
  --size 11584x11584 --repeat
# The phone photo as JPEG XL (lossy, as editors and web pages store it) and as a camera raw file, developed
# also by LibRaw's own tool as the picture tojpeg's development is measured against.
[[ -f "$data/phone.jxl" ]] || cjxl "$phone" "$data/phone.jxl" -d 1 >/dev/null 2>&1
if [[ ! -f "$data/phone.dng" ]]; then
  $im "$phone" -depth 8 "PPM:$work/phone.ppm" &&
    /usr/bin/python3 "$root/scripts/write-dng.py" "$data/phone.dng" rggb 1 "$work/phone.ppm"
  rm -f "$work/phone.ppm"
fi
[[ -f "$data/phone.dng.ppm" ]] || dcraw_emu -w -g 2.4 12.92 -Z "$data/phone.dng.ppm" "$data/phone.dng"
inputs=(small.png screen.gif baseline.jpeg progressive.jpeg photo.bmp lzw.tif photo.webp phone-grid.heic
  phone-grid-upright.heic phone-plain.heic phone-plain.avif repeated-grid.heic phone.jxl phone.dng)
if ((!quick)); then
  large="$(master large 6000 4000 14)"
  huge="$(master huge 12000 8000 15)"
  make_input large.png "$large" magick PNG24:
  make_input large-rgba.png "$large" magick -alpha set -channel A -fx '0.5+0.5*sin(i/300)' +channel PNG32:
  make_input large-16bit.png "$large" magick -depth 16 PNG48:
  make_input large-interlaced.png "$large" magick -interlace PNG PNG24:
  make_input large-grey.png "$large" magick -colorspace Gray PNG8:
  make_input huge.png "$huge" magick PNG24:
  [[ -f "$data/large.heic" ]] || heif-enc -q 75 "$large" -o "$data/large.heic" >/dev/null
  [[ -f "$data/large.avif" ]] || heif-enc -A -q 75 "$large" -o "$data/large.avif" >/dev/null
  inputs+=(large.png large-rgba.png large-16bit.png large-interlaced.png large-grey.png huge.png large.heic large.avif)
  # JPEG XL of the same picture: lossy, lossless (effort 3, quicker to make), and a quality-75 4:2:0 JPEG
  # recompressed, which tojpeg rebuilds and copies from its coefficients.
  [[ -f "$data/large.jxl" ]] || cjxl "$large" "$data/large.jxl" -d 1 >/dev/null 2>&1
  [[ -f "$data/large-lossless.jxl" ]] || cjxl "$large" "$data/large-lossless.jxl" -d 0 -e 3 >/dev/null 2>&1
  make_input large-q75.jpeg "$large" magick -quality 75 -sampling-factor 2x2 JPEG:
  [[ -f "$data/large-jpeg.jxl" ]] || cjxl "$data/large-q75.jpeg" "$data/large-jpeg.jxl" >/dev/null 2>&1
  # A camera raw file of it (no sample ships in Debian): a 16-bit RGGB mosaic, 48 MB, and LibRaw's own
  # development of it, which the outputs are measured against.
  if [[ ! -f "$data/large.dng" ]]; then
    $im "$large" -depth 8 "PPM:$work/large.ppm" && /usr/bin/python3 "$root/scripts/write-dng.py" "$data/large.dng" rggb 1 \
      "$work/large.ppm"
    rm -f "$work/large.ppm"
  fi
  [[ -f "$data/large.dng.ppm" ]] || dcraw_emu -w -g 2.4 12.92 -Z "$data/large.dng.ppm" "$data/large.dng"
  inputs+=(large.jxl large-lossless.jxl large-jpeg.jxl large.dng)
fi
# ImageMagick reads camera raw files through a delegate; Debian has none of the one it names, so it is given
# LibRaw's dcraw_emu with the settings tojpeg develops with.
mkdir -p "$work/magick"
cat >"$work/magick/delegates.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<delegatemap>
  <delegate decode="dng:decode" command="&quot;dcraw_emu&quot; -w -g 2.4 12.92 -Z &quot;%u.ppm&quot; &quot;%i&quot;"/>
</delegatemap>
XML
if [[ -n "$only" ]]; then
  shopt -s extglob
  kept=()
  for input in "${inputs[@]}"; do
    # shellcheck disable=SC2053
    [[ "$input" == @($only) ]] && kept+=("$input")
  done
  inputs=("${kept[@]}")
fi
master_of() {
  case "$1" in
    small.png) echo "$small" ;; screen.gif) echo "$gif" ;; *.dng) echo "$data/$1.ppm" ;;
    large* | huge*) [[ "$1" == huge* ]] && echo "$huge" || echo "$large" ;;
    phone-grid-upright*) echo "$portrait" ;; phone*) echo "$phone" ;; repeated*) echo "" ;;
    *) echo "$mid" ;;
  esac
}

# Each tool as a command line reading $in and writing $out. cjpeg takes only the formats it reads.
tool_command() {  # TOOL IN OUT
  local in="$2" out="$3"
  case "$1" in
    tojpeg) echo "$binary $in" ;;
    main) echo "$against $in" ;;
    imagemagick) echo "env MAGICK_CONFIGURE_PATH=$work/magick $im $in[0] -quality 75 -sampling-factor 2x2 $out" ;;
    graphicsmagick) echo "gm convert $in[0] -quality 75 -sampling-factor 2x2 $out" ;;
    vips-1) echo "env VIPS_CONCURRENCY=1 vips jpegsave $in $out --Q 75 --subsample-mode on" ;;
    vips) echo "vips jpegsave $in $out --Q 75 --subsample-mode on" ;;
    pillow) echo "/usr/bin/python3 -c \"import sys;from PIL import Image;Image.open(sys.argv[1]).convert('RGB').save(sys.argv[2],quality=75,subsampling=2)\" $in $out" ;;
    cjpeg) case "$in" in *.bmp | *.gif) echo "cjpeg -quality 75 -sample 2x2 -outfile $out $in" ;; *) echo "" ;; esac ;;
    heif-convert) case "$in" in *.heic | *.avif) echo "heif-convert -q 75 $in $out" ;; *) echo "" ;; esac ;;
  esac
}
tools=(tojpeg)
[[ -n "$against" ]] && tools+=(main)
tools+=(imagemagick graphicsmagick vips-1 vips pillow cjpeg heif-convert)

# PSNR against the master, as ImageMagick measures it (Pillow past its limits).
source "$root/bench/pictures.sh"
psnr() { bench_psnr "$@"; }

echo "# $(date -u +%F) $(nproc) cores, ${pin[*]:-all cores}; $runs runs after one warm-up, medians"
printf '%-22s %-15s %9s %7s %9s %11s %8s\n' input tool "median s" "/ours" "peak MiB" "bytes" "PSNR dB"
for input in "${inputs[@]}"; do
  cp "$data/$input" "$work/$input"
  stem="${input%.*}"
  # tojpeg writes beside its source; the others write where they are told.
  bench_time_tools "$work/$input" "$stem" "${pin[*]}"
  ours=""
  for tool in "${tools[@]}"; do
    bench_run_tool "$tool" "$work/$input" "$stem" "${pin[*]}" || continue
    [[ "$tool" == tojpeg ]] && ours="$median"
    if [[ -f "$out" ]]; then
      bytes="$(stat -c %s "$out")"
      quality=-
      reference="$(master_of "$input")"
      [[ -n "$reference" ]] && quality="$(psnr "$out" "$reference")"
    else
      # A tool that wrote nothing failed: its time is no conversion's.
      bytes="-" quality="-" median="failed"
    fi
    ratio="$(bench_ratio "$median" "$ours")"
    printf '%-22s %-15s %9s %7s %9.1f %11s %8s\n' "$input" "$tool" "${median:--}" "$ratio" "$peak" "$bytes" \
      "$quality"
    rm -f "$work/$stem".*.jpg "$work/$stem.jpg"
  done
  rm -f "$work/$input"
done

# tojpeg's decode and encode apart, in-process: built with -DTOJPEG_BUILD_BENCH=ON.
timing="$(dirname "$binary")/bench/codec_timing"
if [[ -x "$timing" ]]; then
  echo
  echo "# in-process, one run each: decode alone (all rows into memory), then encode alone (from memory)"
  for input in "${inputs[@]}"; do ${pin[*]} "$timing" "$data/$input"; done
fi

if ((!quick)) && [[ -z "$only" ]]; then
  echo
  echo "# growth: tojpeg on PNG masters from 1 to 100 megapixels"
  printf '%-12s %10s %9s\n' pixels "median s" "peak MiB"
  for size in 1000x1000 2000x2000 4000x4000 6000x6000 8000x8000 10000x10000; do
    file="$data/growth-$size.png"
    # Pillow, since the largest sizes pass ImageMagick's resource limits.
    [[ -f "$file" ]] || /usr/bin/python3 -c "
import sys
from PIL import Image
Image.MAX_IMAGE_PIXELS = None
w, h = (int(v) for v in sys.argv[2].split('x'))
Image.open(sys.argv[1]).convert('RGB').resize((w, h), Image.LANCZOS).save(sys.argv[3], compress_level=6)" \
      "$huge" "$size" "$file"
    cp "$file" "$work/g.png"
    hyperfine --style none --warmup 1 --runs "$runs" --export-json "$work/g.json" "${pin[*]} $binary $work/g.png" \
      >/dev/null 2>&1 || true
    median="$(/usr/bin/python3 -c "import json,sys;print('%.3f'%json.load(open(sys.argv[1]))['results'][0]['median'])" "$work/g.json")"
    /usr/bin/time -o "$work/peak" -f '%M' ${pin[*]} "$binary" "$work/g.png" || true
    peak="$(tail -1 "$work/peak")"
    printf '%-12s %10s %9.1f\n' "$size" "$median" "$(awk -v k="$peak" 'BEGIN { print k / 1024 }')"
    rm -f "$work/g.png" "$work/g.jpg"
  done
fi
