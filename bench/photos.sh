#!/usr/bin/env bash
# Converts pictures shaped like users' files, made from the photographs and graphics that Debian's wallpaper
# packages ship (plasma-workspace-wallpapers, mate-backgrounds), with tojpeg and with the tools a user could
# pick instead (ImageMagick, GraphicsMagick, libvips with one worker and with its default, Pillow, and cjpeg
# where it reads the format), all at quality 75 with 4:2:0 chroma, on all cores and on two (taskset -c 0,1).
# For each input and tool it prints the median wall time (hyperfine), the tool's time over tojpeg's, the CPU
# seconds and peak memory of one run (GNU time), the output's bytes and its PSNR against the picture the
# input was made from; then, per input, the fastest peer and how many times faster tojpeg is.
# Figures only: it never fails on a timing.
#
# Usage: bench/photos.sh [--runs N] [--all-cores|--two-cores] [--against OTHER_TOJPEG] [path/to/tojpeg]
#   --against   a second tojpeg build (for example main's) timed beside this one
# The inputs are made once into $TOJPEG_BENCH_DIR/photos (default ~/.cache/tojpeg-bench/real).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
runs=5
pins=("" "taskset -c 0,1")
against=""
binary="$root/build/tojpeg"
source "$root/bench/pictures.sh"
bench_options photos.sh "$@"

bench_install_tools
data="$(bench_photos_dir)"
bench_make_photos "$data"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Each tool as a command line reading $in and writing $out; cjpeg takes only what it reads (through djpeg
# for a JPEG).
tool_command() {  # TOOL IN OUT
  local in="$2" out="$3"
  case "$1" in
    tojpeg) echo "$binary $in" ;;
    main) echo "$against $in" ;;
    imagemagick) echo "$BENCH_IM $in[0] -quality 75 -sampling-factor 2x2 $out" ;;
    graphicsmagick) echo "gm convert $in[0] -quality 75 -sampling-factor 2x2 $out" ;;
    vips-1) echo "env VIPS_CONCURRENCY=1 vips jpegsave $in $out --Q 75 --subsample-mode on" ;;
    vips) echo "vips jpegsave $in $out --Q 75 --subsample-mode on" ;;
    pillow) echo "/usr/bin/python3 -c \"import sys;from PIL import Image;Image.open(sys.argv[1]).convert('RGB').save(sys.argv[2],quality=75,subsampling=2)\" $in $out" ;;
    cjpeg)
      case "$in" in
        *.bmp | *.gif) echo "cjpeg -quality 75 -sample 2x2 -outfile $out $in" ;;
        *.jpeg) echo "sh -c 'djpeg $in | cjpeg -quality 75 -sample 2x2 -outfile $out'" ;;
        *) echo "" ;;
      esac ;;
  esac
}
tools=(tojpeg)
[[ -n "$against" ]] && tools+=(main)
tools+=(imagemagick graphicsmagick vips-1 vips pillow cjpeg)

for pin in "${pins[@]}"; do
  echo
  echo "# $(date -u +%F) $(nproc) cores, ${pin:-all cores}; $runs runs after one warm-up, medians; load $(cut -d' ' -f1-4 /proc/loadavg)"
  printf '%-16s %-15s %9s %7s %7s %9s %11s %8s\n' input tool "median s" "/ours" "CPU s" "peak MiB" bytes "PSNR dB"
  summary=()
  for input in "${BENCH_PHOTOS[@]}"; do
    # A source named .jpg would be its own destination; tojpeg writes beside its source.
    cp "$data/$input" "$work/$input"
    stem="${input%.*}"
    bench_time_tools "$work/$input" "$stem" "$pin"
    ours="" best="" bestTool=""
    for tool in "${tools[@]}"; do
      bench_run_tool "$tool" "$work/$input" "$stem" "$pin" || continue
      [[ "$tool" == tojpeg ]] && ours="$median"
      if [[ -f "$out" ]]; then
        bytes="$(stat -c %s "$out")"
        quality="$(bench_psnr "$out" "$(bench_master_of "$data" "$input")")"
      else
        bytes="-" quality="-" median="failed"
      fi
      ratio="$(bench_ratio "$median" "$ours")"
      if [[ "$tool" != tojpeg && "$tool" != main && "$median" != failed ]] &&
        awk -v a="$median" -v b="${best:-1e9}" 'BEGIN { exit !(a < b) }'; then
        best="$median" bestTool="$tool"
      fi
      printf '%-16s %-15s %9s %7s %7.3f %9.1f %11s %8s\n' "$input" "$tool" "${median:--}" "$ratio" "$cpu" "$peak" \
        "$bytes" "$quality"
      rm -f "$work/$stem".*.jpg "$work/$stem.jpg"
    done
    summary+=("$(printf '%-16s fastest peer %-15s %8s s, tojpeg %8s s: %sx' "$input" "$bestTool" "$best" "$ours" \
      "$(bench_ratio "$best" "$ours")")")
    rm -f "$work/$input"
  done
  echo
  printf '%s\n' "${summary[@]}"
done
