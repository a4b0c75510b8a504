#!/usr/bin/env bash
# Converts a batch of 300 mixed pictures shaped like users' files (camera and web JPEGs, screenshots and
# photos in PNG, WebP, GIF, BMP, 16-bit TIFF), made once from Debian's wallpaper packages, with tojpeg and
# with each other tool in its best batch form: tojpeg one file at a time and under `xargs -0 -P N` and
# `-P 2N` (its best: a run waits for its JPEG to reach the disk before putting it in place, and another
# uses the CPU meanwhile);
# ImageMagick's and GraphicsMagick's mogrify (one process, their own threads) and one process a file under
# `xargs -P N` with one thread each; libvips one process a file under `xargs -P N`, one worker each; Pillow
# in one Python process with a pool of N workers. N is the CPUs the benchmark may use (nproc). Prints per
# form the wall time, the CPU time in all and per file, the largest process's peak memory, the JPEGs' bytes,
# and its time over tojpeg's batch; then tojpeg's CPU per file in the batch over one file at a time. On all
# cores and on two (taskset -c 0,1). Figures only: it never fails on a timing.
#
# Usage: bench/batch.sh [--all-cores|--two-cores] [--against OTHER_TOJPEG] [path/to/tojpeg]
# The batch is made once into $TOJPEG_BENCH_DIR/batch (default ~/.cache/tojpeg-bench/batch).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
pins=("" "taskset -c 0,1")
against=""
binary="$root/build/tojpeg"
source "$root/bench/pictures.sh"
bench_options batch.sh "$@"

bench_install_tools
batch="${TOJPEG_BENCH_DIR:-$HOME/.cache/tojpeg-bench}/batch"
mkdir -p "$batch"

# The wallpapers the batch is cut from.
mapfile -t sources < <(ls "$BENCH_PLASMA"/*/contents/images/{5120x2880,3840x2160,2560x1600}.* \
  "$BENCH_MATE"/{abstract,nature}/*.jpg 2>/dev/null | sort)

# Picture I of the batch, by its kind: most of a user's files are photos and screenshots.
make_one() {  # I
  local i="$1" source="${sources[$1 % ${#sources[@]}]}" flip=()
  ((i / ${#sources[@]} % 2)) && flip=(-flop)
  local name
  case $((i % 10)) in
    0 | 1) name="$batch/$i-camera.jpeg"
      [[ -f "$name" ]] || $BENCH_IM "$source" "${flip[@]}" -resize '3000x2000^' -gravity center -extent 3000x2000 \
        -quality 92 -sampling-factor 2x1 JPEG:"$name" ;;
    2 | 3) name="$batch/$i-web.jpeg"
      [[ -f "$name" ]] || $BENCH_IM "$source" "${flip[@]}" -resize 1600x -quality 85 -sampling-factor 2x2 \
        -interlace JPEG JPEG:"$name" ;;
    4 | 5) name="$batch/$i-screenshot.png"
      [[ -f "$name" ]] || $BENCH_IM "$source" "${flip[@]}" -resize '1920x1080^' -gravity center -extent 1920x1080 \
        \( -size 1920x1080 xc:black -fill white -draw 'roundrectangle 0,0 1919,1079 30,30' \) -alpha off \
        -compose copy_opacity -composite +repage -depth 8 PNG32:"$name" ;;
    6) name="$batch/$i-photo.png"
      [[ -f "$name" ]] || $BENCH_IM "$source" "${flip[@]}" -resize '3000x2000^' -gravity center -extent 3000x2000 \
        -depth 8 PNG24:"$name" ;;
    7) name="$batch/$i-photo.webp"
      [[ -f "$name" ]] || $BENCH_IM "$source" "${flip[@]}" -resize 1600x -quality 80 WEBP:"$name" ;;
    8) case $((i % 30)) in
        8) name="$batch/$i-icon.gif"
          [[ -f "$name" ]] || $BENCH_IM "$source" "${flip[@]}" -resize 640x480! -colors 256 GIF:"$name" ;;
        18) name="$batch/$i-screen.bmp"
          [[ -f "$name" ]] || $BENCH_IM "$source" "${flip[@]}" -resize 1920x1080! -type TrueColor BMP3:"$name" ;;
        *) name="$batch/$i-scan.tif"
          [[ -f "$name" ]] || $BENCH_IM "$source" "${flip[@]}" -resize 2000x1500! -depth 16 -compress LZW \
            -define tiff:predictor=2 TIFF:"$name" ;;
      esac ;;
    9) name="$batch/$i-small.png"
      [[ -f "$name" ]] || $BENCH_IM "$source" "${flip[@]}" -resize 800x PNG24:"$name" ;;
  esac
}
if (($(ls "$batch" | wc -l) < 300)); then
  echo "making the batch in $batch (once)..." >&2
  export -f make_one
  export batch BENCH_IM
  export sources_list="$(printf '%s\n' "${sources[@]}")"
  seq 0 299 | xargs -P "$(nproc)" -I{} bash -c 'mapfile -t sources <<<"$sources_list"; make_one {}'
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
pool="$work/pool.py"
cat >"$pool" <<'EOF'
import os, sys
from multiprocessing import Pool
from PIL import Image

def convert(path):
    Image.open(path).convert('RGB').save(path + '.pillow.jpg', quality=75, subsampling=2)

if __name__ == '__main__':
    with Pool(len(os.sched_getaffinity(0))) as pool:
        pool.map(convert, sys.argv[1:], chunksize=1)
EOF

# A fresh copy of the batch (links: every tool only reads its inputs) and the list of its files.
fresh() {
  rm -rf "$work/files"
  cp -al "$batch" "$work/files"
}
form_command() {  # FORM N
  local n="$2" list="find $work/files -type f -print0"
  case "$1" in
    tojpeg-one-at-a-time) echo "$list | xargs -0 -n 1 $binary" ;;
    tojpeg-P-N) echo "$list | xargs -0 -n 1 -P $n $binary" ;;
    tojpeg) echo "$list | xargs -0 -n 1 -P $((2 * n)) $binary" ;;
    main-one-at-a-time) echo "$list | xargs -0 -n 1 $against" ;;
    main) echo "$list | xargs -0 -n 1 -P $((2 * n)) $against" ;;
    imagemagick-mogrify) echo "mkdir -p $work/out && mogrify-im6.q16 -path $work/out -format jpg -quality 75 -sampling-factor 2x2 $work/files/*" ;;
    imagemagick-xargs) echo "$list | MAGICK_THREAD_LIMIT=1 xargs -0 -P $n -I{} $BENCH_IM {}[0] -quality 75 -sampling-factor 2x2 {}.im.jpg" ;;
    graphicsmagick-mogrify) echo "mkdir -p $work/out && cd $work/files && gm mogrify -output-directory $work/out -format jpg -quality 75 -sampling-factor 2x2 *" ;;
    graphicsmagick-xargs) echo "$list | OMP_NUM_THREADS=1 xargs -0 -P $n -I{} gm convert {}[0] -quality 75 -sampling-factor 2x2 {}.gm.jpg" ;;
    vips-xargs) echo "$list | VIPS_CONCURRENCY=1 xargs -0 -P $n -I{} vips jpegsave {} {}.vips.jpg --Q 75 --subsample-mode on" ;;
    pillow-pool) echo "/usr/bin/python3 $pool $work/files/*" ;;
  esac
}
forms=(tojpeg-one-at-a-time tojpeg-P-N tojpeg)
[[ -n "$against" ]] && forms+=(main-one-at-a-time main)
forms+=(imagemagick-mogrify imagemagick-xargs graphicsmagick-mogrify graphicsmagick-xargs vips-xargs pillow-pool)

for pin in "${pins[@]}"; do
  n="$($pin nproc)"
  files="$(ls "$batch" | wc -l)"
  echo
  echo "# $(date -u +%F) batch of $files files, ${pin:-all cores} (N=$n); load $(cut -d' ' -f1-4 /proc/loadavg)"
  printf '%-24s %8s %8s %10s %9s %12s %9s\n' form "wall s" "CPU s" "CPU/file" "peak MiB" "bytes" "/tojpeg"
  ours="" oursCpu="" aloneCpu="" mainCpu="" mainAloneCpu=""
  for form in "${forms[@]}"; do
    fresh
    rm -rf "$work/out"
    /usr/bin/time -o "$work/cost" -f '%e %U %S %M' $pin bash -c "$(form_command "$form" "$n")" >/dev/null 2>&1 || true
    read -r wall user system peak < <(tail -1 "$work/cost")
    cpu="$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.2f", u + s }')"
    bytes="$({ find "$work/files" "$work/out" -name '*.jpg' -printf '%s\n' 2>/dev/null || true; } | awk '{ t += $1 } END { print t + 0 }')"
    [[ "$form" == tojpeg ]] && ours="$wall" oursCpu="$cpu"
    [[ "$form" == tojpeg-one-at-a-time ]] && aloneCpu="$cpu"
    [[ "$form" == main ]] && mainCpu="$cpu"
    [[ "$form" == main-one-at-a-time ]] && mainAloneCpu="$cpu"
    ratio="$(awk -v a="$wall" -v b="$ours" 'BEGIN { if (b + 0 > 0) printf "%.2f", a / b; else print "-" }')"
    printf '%-24s %8.2f %8s %10.4f %9.1f %12s %9s\n' "$form" "$wall" "$cpu" \
      "$(awk -v c="$cpu" -v f="$files" 'BEGIN { print c / f }')" "$(awk -v k="$peak" 'BEGIN { print k / 1024 }')" \
      "$bytes" "$ratio"
  done
  echo "tojpeg's CPU per file under xargs -P $((2 * n)) over one at a time: $(awk -v a="$oursCpu" -v b="$aloneCpu" 'BEGIN { printf "%.3f", a / b }')"
  [[ -n "$against" ]] && echo "the other build's: $(awk -v a="$mainCpu" -v b="$mainAloneCpu" 'BEGIN { printf "%.3f", a / b }')"
  true
done
