#!/usr/bin/env bash
# One fuzzing campaign: builds the libFuzzer targets (clang, AddressSanitizer and UndefinedBehaviorSanitizer,
# into build-fuzz/), makes the seeds when there are none, then gives each target an equal share of the time
# with WORKERS processes, and prints the executions each target ran, this time and over every campaign so far.
#
# Usage: fuzz/run.sh [-j WORKERS] [-t SECONDS] [TARGET...]
#   -j WORKERS   fuzzing processes at once, and build jobs (default 4)
#   -t SECONDS   the whole campaign's time (default 3600), shared equally among the targets
#   TARGET       fuzz_decode (every format through the registry), fuzz_decode_<format> (each format of
#                src/codecs/decoders/CMakeLists.txt), fuzz_png_differential (the PNG decoder against its
#                libspng oracle), fuzz_gif_differential (our GIF LZW decoding against giflib's),
#                fuzz_heif_item_table (the HEIF item table alone) or fuzz_jpeg_differential (the JPEG scan
#                decoded on threads against libjpeg's coefficients); default: all, as the build lists them
#
# Everything a campaign keeps is under fuzz/campaigns/ (not in git): <target>/corpus, the inputs that reached new
# code; <target>/artifacts, every crash, leak, out-of-memory and timeout input; <target>/log-*.txt; totals.tsv,
# a line per target and campaign. An input found there belongs in fuzz/crashers/ once what it shows is fixed
# (ctest replays that folder). Leaks that are the libraries' own are listed, with reasons, in
# fuzz/lsan-suppressions.txt.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root="$PWD"

workers=4 seconds=3600
while getopts "j:t:" option; do
  case "$option" in
    j) workers="$OPTARG" ;;
    t) seconds="$OPTARG" ;;
    *) sed -n '6,12p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
targets=("$@")

source "$root/scripts/setup.sh"
# The compiler with its sanitizer runtime, and the tools the seeds are made with.
tojpeg_install_packages clang libclang-rt-14-dev imagemagick libjpeg-turbo-progs libheif-examples \
  libgs-common python3-pil libjxl-tools || exit 2

build="$root/build-fuzz"
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTOJPEG_SANITIZE=ON -DTOJPEG_BUILD_FUZZERS=ON -DTOJPEG_BUILD_TESTS=OFF -DTOJPEG_DECODER_MODULES=OFF >/dev/null || exit 2
fi
# Every target the build makes, unless named.
((${#targets[@]} > 0)) || mapfile -t targets <"$build/fuzz/targets.txt"
cmake --build "$build" -j "$workers" --target "${targets[@]}" >/dev/null || {
  echo "run.sh: the build failed" >&2
  exit 2
}

work="$root/fuzz/campaigns"
[[ -d "$work/seeds" ]] || fuzz/make-seeds.sh "$work/seeds" || exit 2
corpus="$root/../shared/corpus"

export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/fuzz/lsan-suppressions.txt:print_suppressions=0"

share=$((seconds / ${#targets[@]}))
((share > 0)) || share=1
stamp="$(date -u +%Y%m%dT%H%M%SZ)"
totals="$work/totals.tsv"
[[ -f "$totals" ]] || printf 'campaign\ttarget\tseconds\tworkers\texecutions\tfindings\n' >"$totals"

for target in "${targets[@]}"; do
  format="${target#fuzz_decode}"
  format="${format#_}"
  [[ "$target" == fuzz_png_differential ]] && format=png
  [[ "$target" == fuzz_gif_differential ]] && format=gif
  [[ "$target" == fuzz_heif_item_table ]] && format=heif
  [[ "$target" == fuzz_jpeg_differential ]] && format=jpeg
  seedDirs=()
  if [[ -z "$format" ]]; then
    seedDirs=("$work/seeds")
    [[ -d "$corpus" ]] && seedDirs+=("$corpus")
  else
    seedDirs=("$work/seeds/$format")
    [[ -d "$corpus/$format" ]] && seedDirs+=("$corpus/$format")
  fi
  mkdir -p "$work/$target/corpus" "$work/$target/artifacts"
  log="$work/$target/log-$stamp.txt"
  before=$(find "$work/$target/artifacts" -type f | wc -l)
  echo "run.sh: $target for ${share}s with $workers workers" >&2
  # Fork mode keeps going past a crash, an out-of-memory or a timeout, saving each input that caused one.
  "$build/fuzz/$target" -fork="$workers" -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1 \
    -max_total_time="$share" -timeout=10 -rss_limit_mb=1536 -max_len=65536 -dict="$root/fuzz/formats.dict" \
    -artifact_prefix="$work/$target/artifacts/" -print_final_stats=1 \
    "$work/$target/corpus" "${seedDirs[@]}" >"$log" 2>&1
  executions=$(grep -oE '^#[0-9]+' "$log" | tail -1 | tr -d '#')
  findings=$(($(find "$work/$target/artifacts" -type f | wc -l) - before))
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$stamp" "$target" "$share" "$workers" "${executions:-0}" "$findings" >>"$totals"
done

echo
printf '%-22s %15s %15s %9s\n' target "this campaign" "all campaigns" findings
awk -F'\t' -v stamp="$stamp" -v order="${targets[*]}" 'NR > 1 {
    all[$2] += $5; if ($1 == stamp) { now[$2] += $5; found[$2] += $6 }
  }
  END {
    count = split(order, names, " ")
    for (i = 1; i <= count; i++) {
      t = names[i]
      printf "%-22s %15d %15d %9d\n", t, now[t], all[t], found[t]
      sumNow += now[t]; sumFound += found[t]
    }
    for (t in all) sumAll += all[t]
    printf "%-22s %15d %15d %9d\n", "total", sumNow, sumAll, sumFound
  }' "$totals"
echo "inputs found: $work/<target>/artifacts/"
