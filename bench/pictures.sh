# Sourced by the benchmarks on real pictures (photos.sh, batch.sh, jpeg_photos.sh, compare.sh): the tools they need, and the inputs,
# made once from the photographs and graphics in Debian's wallpaper packages and shaped like users' files.
# Each input NAME.EXT has beside it NAME.master.png, the picture it was made from, for PSNR.

BENCH_IM=convert-im6.q16
BENCH_PHOTOS=(camera.jpeg web.jpeg photo.webp screenshot.png photo.png interlaced.png scan.tif screen.bmp
  animation.gif)
BENCH_PLASMA=/usr/share/wallpapers
BENCH_MATE=/usr/share/backgrounds/mate

# Reads the benchmarks' options into runs, pins, against and binary (each script sets its defaults first), and
# stops with SCRIPT's name when the tojpeg to time has not been built.
bench_options() {  # SCRIPT ARGS...
  local script="$1"
  shift
  while (($#)); do
    case "$1" in
      --runs) runs="$2"; shift ;;
      --all-cores) pins=("") ;;
      --two-cores) pins=("taskset -c 0,1") ;;
      --against) against="$(realpath "$2")"; shift ;;
      *) binary="$1" ;;
    esac
    shift
  done
  binary="$(realpath "$binary")"
  [[ -x "$binary" ]] || { echo "$script: $binary is missing: build first (./scripts/run.sh)" >&2; exit 2; }
}

# Installs from Debian's packages what the benchmarks run and make their inputs from.
bench_install_tools() {
  local need=() pair
  for pair in hyperfine:hyperfine /usr/bin/time:time convert-im6.q16:imagemagick gm:graphicsmagick \
    vips:libvips-tools cjpeg:libjpeg-turbo-progs cwebp:webp taskset:util-linux parallel:parallel; do
    command -v "${pair%%:*}" >/dev/null || need+=("${pair#*:}")
  done
  /usr/bin/python3 -c 'import PIL' 2>/dev/null || need+=(python3-pil)
  [[ -d "$BENCH_PLASMA/SafeLanding" ]] || need+=(plasma-workspace-wallpapers)
  [[ -d "$BENCH_MATE/abstract" ]] || need+=(mate-backgrounds)
  if ((${#need[@]})); then
    echo "installing ${need[*]}..." >&2
    local sudo=""
    ((EUID == 0)) || sudo=sudo
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${need[@]}" >/dev/null
  fi
}

bench_photos_dir() { echo "${TOJPEG_BENCH_DIR:-$HOME/.cache/tojpeg-bench}/real"; }

# A wallpaper brought to WIDTHxHEIGHT (filled and cropped) as an 8-bit PNG master.
bench_master() {  # SOURCE WIDTH HEIGHT OUT [EXTRA...]
  local source="$1" size="${2}x${3}" out="$4"
  shift 4
  [[ -f "$out" ]] || $BENCH_IM "$source" -resize "$size^" -gravity center -extent "$size" "$@" -depth 8 \
    PNG:"$out"
}

# A camera's EXIF block, an IFD whose Orientation is 6 (turned a quarter clockwise), put after the JFIF
# marker of the JPEG IN, into OUT.
bench_with_orientation() {  # IN OUT
  /usr/bin/python3 - "$1" "$2" <<'EOF'
import struct, sys
data = open(sys.argv[1], 'rb').read()
tiff = b'II*\x00' + struct.pack('<IH', 8, 1) + struct.pack('<HHIHH', 0x0112, 3, 1, 6, 0) + struct.pack('<I', 0)
app1 = b'Exif\x00\x00' + tiff
jfif_end = 4 + struct.unpack('>H', data[4:6])[0]
open(sys.argv[2], 'wb').write(data[:jfif_end] + b'\xff\xe1' + struct.pack('>H', len(app1) + 2) + app1 + data[jfif_end:])
EOF
}

# The single-file inputs, once.
bench_make_photos() {  # DIR
  local d="$1"
  mkdir -p "$d"
  echo "making inputs in $d (once)..." >&2
  # A camera's photo: 24 MP, 4:2:2 at quality 95, EXIF Orientation 6.
  bench_master "$BENCH_PLASMA/SafeLanding/contents/images/5120x2880.jpg" 6000 4000 "$d/camera.master.png"
  if [[ ! -f "$d/camera.jpeg" ]]; then
    $BENCH_IM "$d/camera.master.png" PPM:"$d/camera.ppm"
    cjpeg -quality 95 -sample 2x1 -outfile "$d/camera.plain.jpeg" "$d/camera.ppm"
    bench_with_orientation "$d/camera.plain.jpeg" "$d/camera.jpeg"
    rm -f "$d/camera.ppm" "$d/camera.plain.jpeg"
  fi
  # A photo as the web serves it: 2048 px wide, progressive, 4:2:0 at quality 85.
  bench_master "$BENCH_MATE/abstract/Elephants_3840x2160.jpg" 2048 1152 "$d/web.master.png"
  [[ -f "$d/web.jpeg" ]] || $BENCH_IM "$d/web.master.png" -quality 85 -sampling-factor 2x2 -interlace JPEG \
    JPEG:"$d/web.jpeg"
  # A lossy WebP photo, 2000 px wide.
  bench_master "$BENCH_PLASMA/Canopee/contents/images/3840x2160.png" 2000 1125 "$d/photo-webp.master.png"
  [[ -f "$d/photo.webp" ]] || cwebp -quiet -q 80 "$d/photo-webp.master.png" -o "$d/photo.webp"
  # A screenshot with alpha: a desktop (a photo) at 2560x1440 with a flat window on it, its rounded corners
  # and a band across it transparent.
  if [[ ! -f "$d/screenshot.png" ]]; then
    $BENCH_IM "$BENCH_PLASMA/Kokkini/contents/images/3840x2160.png" -resize 2560x1440 \
      \( "$BENCH_MATE/abstract/Arc-Colors-Transparent-Wallpaper.png" -resize 1600x900! \) -gravity center \
      -composite \( -size 2560x1440 xc:black -fill white -draw 'roundrectangle 0,0 2559,1439 40,40' \
      -fill black -draw 'rectangle 0,1300 2559,1340' \) -alpha off -compose copy_opacity -composite \
      +repage -depth 8 PNG32:"$d/screenshot.png"
    # What a JPEG of it can show: the picture over white.
    $BENCH_IM "$d/screenshot.png" -background white -flatten PNG24:"$d/screenshot.master.png"
  fi
  # A large PNG photo: 28 MP, RGB.
  bench_master "$BENCH_MATE/abstract/Elephants_5640x3172.jpg" 6480 4320 "$d/photo.master.png"
  [[ -f "$d/photo.png" ]] || $BENCH_IM "$d/photo.master.png" PNG24:"$d/photo.png"
  # An interlaced PNG photo: 12 MP.
  bench_master "$BENCH_PLASMA/IceCold/contents/images/5120x2880.png" 4096 3072 "$d/interlaced.master.png"
  [[ -f "$d/interlaced.png" ]] || $BENCH_IM "$d/interlaced.master.png" -interlace PNG PNG24:"$d/interlaced.png"
  # A scan: 16-bit RGB TIFF, 5120x2880, LZW with the horizontal predictor.
  bench_master "$BENCH_PLASMA/Kay/contents/images/5120x2880.png" 5120 2880 "$d/scan.master.png"
  [[ -f "$d/scan.tif" ]] || $BENCH_IM "$d/scan.master.png" -depth 16 -compress LZW -define tiff:predictor=2 \
    TIFF:"$d/scan.tif"
  # A BMP: 24 bits a pixel, 3840x2160.
  bench_master "$BENCH_PLASMA/Cascade/contents/images/3840x2160.png" 3840 2160 "$d/screen.master.png"
  [[ -f "$d/screen.bmp" ]] || $BENCH_IM "$d/screen.master.png" -type TrueColor BMP3:"$d/screen.bmp"
  # An animated GIF of three frames, 800x600, 256 colours: its first frame is converted.
  bench_master "$BENCH_MATE/desktop/Float-into-MATE.png" 800 600 "$d/animation.master.png"
  if [[ ! -f "$d/animation.gif" ]]; then
    $BENCH_IM "$d/animation.master.png" \( +clone -roll +40+0 \) \( +clone -roll +40+0 \) -delay 20 -loop 0 \
      -colors 256 GIF:"$d/animation.gif"
  fi
  return 0
}

# The master an input's PSNR is measured against.
bench_master_of() {  # DIR INPUT
  local stem="${2%.*}"
  [[ "$2" == photo.webp ]] && stem=photo-webp
  echo "$1/$stem.master.png"
}

# PSNR in dB of OUT against MASTER, over the RGB samples, as ImageMagick measures it; Pillow where
# ImageMagick's limits refuse the picture.
bench_psnr() {  # OUT MASTER
  local value
  value="$({ compare-im6.q16 -metric PSNR "$2" "$1" null: 2>&1 >/dev/null || true; } | awk '{print $1}')"
  if [[ ! "$value" =~ ^[0-9.]+$|^inf$ ]]; then
    value="$(/usr/bin/python3 -c "
import math, sys
from PIL import Image, ImageChops, ImageStat
Image.MAX_IMAGE_PIXELS = None
a, b = (Image.open(p).convert('RGB') for p in sys.argv[1:3])
mse = sum(ImageStat.Stat(ImageChops.difference(a, b)).sum2) / (3 * a.width * a.height)
print('%.2f' % (10 * math.log10(255 ** 2 / mse)) if mse else 'inf')" "$1" "$2" 2>/dev/null || echo -)"
  fi
  echo "$value"
}

# Times each of `tools` that tool_command has a command for, on INPUT with STEM's outputs in $work, pinned by
# PIN, under hyperfine: one warm-up and $runs runs, into $work/times.json.
bench_time_tools() {  # INPUT STEM PIN
  local input="$1" stem="$2" pin="$3" tool command args=()
  for tool in "${tools[@]}"; do
    command="$(tool_command "$tool" "$input" "$work/$stem.$tool.jpg")"
    [[ -n "$command" ]] && args+=(--command-name "$tool" "$pin $command")
  done
  hyperfine --style none --warmup 1 --runs "$runs" --ignore-failure --export-json "$work/times.json" \
    "${args[@]}" >/dev/null 2>&1 || true
}

# One tool's figures for a picture: its median wall time from hyperfine's JSON export (empty when the tool
# has none there), then one more run under GNU time for its CPU seconds and peak memory. Sets median, cpu
# (seconds) and peak (MiB).
bench_tool_figures() {  # JSON TOOL PIN COMMAND
  local json="$1" tool="$2" pin="$3" command="$4" kib user system
  median="$(/usr/bin/python3 -c "import json,sys;r=[x for x in json.load(open(sys.argv[1]))['results'] if x['command']==sys.argv[2]];print('%.4f'%r[0]['median'] if r else '')" "$json" "$tool")"
  /usr/bin/time -o "$json.cost" -f '%M %U %S' $pin bash -c "exec $command" >/dev/null 2>&1 || true
  read -r kib user system < <(tail -1 "$json.cost")
  cpu="$(awk -v u="${user:-0}" -v s="${system:-0}" 'BEGIN { print u + s }')"
  peak="$(awk -v k="${kib:-0}" 'BEGIN { print k / 1024 }')"
}

# Times TOOL's conversion of INPUT for its figures (bench_tool_figures) and names the JPEG it wrote in `out`;
# fails when tool_command has no command for the tool.
bench_run_tool() {  # TOOL INPUT STEM PIN
  local tool="$1" input="$2" stem="$3" pin="$4" command
  command="$(tool_command "$tool" "$input" "$work/$stem.$tool.jpg")"
  [[ -n "$command" ]] || return 1
  rm -f "$work/$stem.jpg"
  bench_tool_figures "$work/times.json" "$tool" "$pin" "$command"
  out="$work/$stem.$tool.jpg"
  if [[ "$tool" == tojpeg || "$tool" == main ]]; then out="$work/$stem.jpg"; fi
}

# A over B to two places, "-" unless both are times.
bench_ratio() {  # A B
  awk -v a="$1" -v b="$2" 'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf "%.2f", a / b; else print "-" }'
}
