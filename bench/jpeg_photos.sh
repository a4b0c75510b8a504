#!/usr/bin/env bash
# Converts two JPEG photographs shaped like users' files with tojpeg and with the tools a user could pick
# instead, side by side, on all cores and on two (taskset -c 0,1): a camera picture, 6000x4000 4:2:2 at
# quality 95 with an EXIF Orientation of 6, and a photo, 6028x3391 4:2:2 at quality 92. Both are made once
# from photographs that Debian's wallpaper packages ship (plasma-workspace-wallpapers, mate-backgrounds),
# scaled to shape and encoded with cjpeg and ImageMagick. For each tool it prints the median wall time
# (hyperfine), its ratio to tojpeg's, the CPU seconds and peak memory of one run (GNU time), the output's
# bytes, the bytes of `jpegtran -optimize` on it, and the PSNR against the picture the input was made from.
# Figures only: it never fails on a timing.
#
# Usage: bench/jpeg_photos.sh [--runs N] [--against OTHER_TOJPEG] [path/to/tojpeg]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
runs=7
against=""
binary="$root/build/tojpeg"
source "$root/bench/pictures.sh"
bench_options jpeg_photos.sh "$@"

need=()
for pair in hyperfine:hyperfine /usr/bin/time:time convert-im6.q16:imagemagick gm:graphicsmagick vips:libvips-tools \
  cjpeg:libjpeg-turbo-progs taskset:util-linux; do
  command -v "${pair%%:*}" >/dev/null || need+=("${pair#*:}")
done
/usr/bin/python3 -c 'import PIL' 2>/dev/null || need+=(python3-pil)
camera_source=/usr/share/wallpapers/SafeLanding/contents/images/5120x2880.jpg
photo_source=/usr/share/backgrounds/mate/abstract/Elephants_5640x3172.jpg
[[ -f "$camera_source" ]] || need+=(plasma-workspace-wallpapers)
[[ -f "$photo_source" ]] || need+=(mate-backgrounds)
if ((${#need[@]})); then
  echo "installing ${need[*]}..." >&2
  sudo=""
  ((EUID == 0)) || sudo=sudo
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${need[@]}" >/dev/null
fi

im=convert-im6.q16
# The EXIF block a camera writes, and PSNR as the other benchmarks measure it.
data="${TOJPEG_BENCH_DIR:-$HOME/.cache/tojpeg-bench}/photos"
mkdir -p "$data"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

echo "making inputs in $data (once)..." >&2
if [[ ! -f "$data/camera.jpeg" ]]; then
  $im "$camera_source" -resize '6000x4000^' -gravity center -extent 6000x4000 -depth 8 PPM:"$data/camera.ppm"
  cjpeg -quality 95 -sample 2x1 -outfile "$work/plain.jpeg" "$data/camera.ppm"
  bench_with_orientation "$work/plain.jpeg" "$data/camera.jpeg"
fi
if [[ ! -f "$data/photo.jpeg" ]]; then
  $im "$photo_source" -resize '6028x3391!' -depth 8 PPM:"$data/photo.ppm"
  $im "$data/photo.ppm" -sampling-factor 2x1 -quality 92 JPEG:"$data/photo.jpeg"
fi

tool_command() {  # TOOL IN OUT
  local in="$2" out="$3"
  case "$1" in
    tojpeg) echo "$binary $in" ;;
    main) echo "$against $in" ;;
    imagemagick) echo "$im $in -quality 75 -sampling-factor 2x2 $out" ;;
    graphicsmagick) echo "gm convert $in -quality 75 -sampling-factor 2x2 $out" ;;
    vips-1) echo "env VIPS_CONCURRENCY=1 vips jpegsave $in $out --Q 75 --subsample-mode on" ;;
    vips) echo "vips jpegsave $in $out --Q 75 --subsample-mode on" ;;
    pillow) echo "/usr/bin/python3 -c \"import sys;from PIL import Image;Image.open(sys.argv[1]).convert('RGB').save(sys.argv[2],quality=75,subsampling=2)\" $in $out" ;;
    cjpeg) echo "sh -c 'djpeg $in | cjpeg -quality 75 -sample 2x2 -outfile $out'" ;;
  esac
}
tools=(tojpeg)
[[ -n "$against" ]] && tools+=(main)
tools+=(imagemagick graphicsmagick vips-1 vips pillow cjpeg)

psnr() { bench_psnr "$@"; }

for pin in "" "taskset -c 0,1"; do
  echo
  echo "# $(date -u +%F) $(nproc) cores, ${pin:-all cores}; $runs runs after one warm-up, medians"
  printf '%-12s %-15s %9s %7s %7s %9s %11s %11s %8s\n' input tool "median s" "/ours" "CPU s" "peak MiB" bytes \
    "optimized" "PSNR dB"
  for input in camera.jpeg photo.jpeg; do
    # A source named .jpg would be its own destination; tojpeg writes beside its source.
    cp "$data/$input" "$work/$input"
    stem="${input%.*}"
    bench_time_tools "$work/$input" "$stem" "$pin"
    ours=""
    for tool in "${tools[@]}"; do
      bench_run_tool "$tool" "$work/$input" "$stem" "$pin" || continue
      [[ "$tool" == tojpeg ]] && ours="$median"
      if [[ -f "$out" ]]; then
        bytes="$(stat -c %s "$out")"
        optimized="$(jpegtran -optimize "$out" | wc -c)"
        quality="$(psnr "$out" "$data/$stem.ppm")"
      else
        bytes="-" optimized="-" quality="-" median="failed"
      fi
      ratio="$(bench_ratio "$median" "$ours")"
      printf '%-12s %-15s %9s %7s %7.3f %9.1f %11s %11s %8s\n' "$input" "$tool" "${median:--}" "$ratio" "$cpu" \
        "$peak" "$bytes" "$optimized" "$quality"
      rm -f "$work/$stem".*.jpg "$work/$stem.jpg"
    done
    rm -f "$work/$input"
  done
done
