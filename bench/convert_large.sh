#!/usr/bin/env bash
# Converts 6000x4000 PNG, BMP and JPEG pictures with tojpeg and with ImageMagick at the same settings, and
# prints each one's peak memory and wall time side by side. Figures only: it passes or fails nothing.
# Usage: bench/convert_large.sh [path/to/tojpeg]   (default build/tojpeg, as ./scripts/run.sh builds it)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
binary="$(realpath "${1:-$root/build/tojpeg}")"
oracle=/usr/bin/convert-im6.q16
runs=3
for tool in "$binary" "$oracle" /usr/bin/time; do
  [[ -x "$tool" ]] || { echo "convert_large.sh: $tool is missing (build first; ./scripts/setup.sh installs the rest)" >&2; exit 2; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# A photo-like picture: smooth fractal structure with fine grain, so the encoder has real detail to code.
echo "making 6000x4000 fixtures..." >&2
"$oracle" -seed 7 -size 1500x1000 plasma:fractal -resize '6000x4000!' -attenuate 0.3 +noise Gaussian \
  PNG24:"$work/large.png"
"$oracle" "$work/large.png" -type TrueColor BMP3:"$work/large.bmp"
"$oracle" "$work/large.png" -quality 90 JPEG:"$work/large.jpeg"

# measure OUT_PREFIX COMMAND...: runs the command $runs times under GNU time; records the best wall time in
# seconds and the largest peak resident set in KiB.
measure() {
  local prefix="$1" best="" peak=0 wall rss
  shift
  for ((i = 0; i < runs; i++)); do
    /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
    wall="$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, p, ":"); s = 0; for (k = 1; k <= n; k++) s = s * 60 + p[k]; print s}' "$work/time.txt")"
    rss="$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")"
    if [[ -z "$best" ]] || awk -v a="$wall" -v b="$best" 'BEGIN {exit !(a < b)}'; then best="$wall"; fi
    ((rss > peak)) && peak="$rss"
  done
  printf -v "${prefix}_wall" '%s' "$best"
  printf -v "${prefix}_rss" '%s' "$peak"
}

printf '%-6s %12s %12s %7s   %14s %14s %7s\n' source "tojpeg s" "magick s" ratio "tojpeg MiB" "magick MiB" ratio
for format in png bmp jpeg; do
  source="$work/large.$format"
  measure ours "$binary" "$source"
  [[ -f "$work/large.jpg" ]] || { echo "tojpeg wrote no JPEG for $format" >&2; exit 1; }
  rm -f "$work/large.jpg"
  measure theirs "$oracle" "$source" -quality 75 -sampling-factor 2x2 "$work/magick.jpg"
  awk -v f="$format" -v ow="$ours_wall" -v tw="$theirs_wall" -v orss="$ours_rss" -v trss="$theirs_rss" 'BEGIN {
    printf "%-6s %12.2f %12.2f %7.2f   %14.1f %14.1f %7.3f\n", f, ow, tw, (tw > 0 ? ow / tw : 0),
           orss / 1024, trss / 1024, (trss > 0 ? orss / trss : 0) }'
done
echo "(best wall time and largest peak RSS of $runs runs each; ratio = tojpeg / ImageMagick; $(nproc) cores)"
