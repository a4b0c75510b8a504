#!/bin/sh
# Checks an installed tojpeg under PREFIX: the manual page, the desktop entry, the Dolphin service menu, the Nemo
# action and the copyright file are in their places, man finds and shows the page, and the installed program
# converts pictures, including ones whose decoders may be modules. Usage: check_installed.sh PREFIX
set -eu
prefix=$1
fail() {
  echo "check_installed: $*" >&2
  exit 1
}

for file in bin/tojpeg share/man/man1/tojpeg.1.gz share/applications/tojpeg.desktop \
  share/kio/servicemenus/tojpeg.desktop share/nemo/actions/tojpeg.nemo_action share/doc/tojpeg/copyright; do
  [ -f "$prefix/$file" ] || fail "$prefix/$file is missing"
done
[ -x "$prefix/bin/tojpeg" ] || fail "$prefix/bin/tojpeg is not executable"
# Dolphin ignores a service menu its user owns unless it is executable.
[ -x "$prefix/share/kio/servicemenus/tojpeg.desktop" ] || fail "the Dolphin service menu is not executable"

page=$(man -M "$prefix/share/man" -w tojpeg) || fail "man does not find the page under $prefix/share/man"
[ "$page" = "$prefix/share/man/man1/tojpeg.1.gz" ] || fail "man finds $page, not the installed page"
man -M "$prefix/share/man" tojpeg 2>/dev/null | grep -q "turn one image file into a JPEG" ||
  fail "man does not show the page"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# A red and a blue pixel, as a 24-bit BMP (a decoder inside the program) and as an RGB TIFF (a decoder that may
# be a module installed beside it).
sh "$(dirname "$0")/write_test_bmp.sh" "$scratch/bmp.bmp"
{
  printf '\111\111\052\000\010\000\000\000\011\000\000\001\003\000\001\000\000\000\002\000\000\000\001\001\003\000'
  printf '\001\000\000\000\001\000\000\000\002\001\003\000\003\000\000\000\172\000\000\000\003\001\003\000\001\000'
  printf '\000\000\001\000\000\000\006\001\003\000\001\000\000\000\002\000\000\000\021\001\004\000\001\000\000\000'
  printf '\200\000\000\000\025\001\003\000\001\000\000\000\003\000\000\000\026\001\003\000\001\000\000\000\001\000'
  printf '\000\000\027\001\004\000\001\000\000\000\006\000\000\000\000\000\000\000\010\000\010\000\010\000\377\000'
  printf '\000\000\000\377'
} >"$scratch/tiff.tif"
sources="bmp.bmp tiff.tif"
# And, where cjxl is installed (the tests' packages), a JPEG XL picture, whose decoder is a module with
# libraries of its own.
if command -v cjxl >/dev/null 2>&1; then
  printf 'P6\n2 1\n255\n\377\000\000\000\000\377' >"$scratch/ppm.ppm"
  cjxl "$scratch/ppm.ppm" "$scratch/jxl.jxl" >/dev/null 2>&1 || fail "cjxl could not make a JPEG XL picture"
  sources="$sources jxl.jxl"
fi
for source in $sources; do
  "$prefix/bin/tojpeg" "$scratch/$source" || fail "the installed program exited $? on $source"
  jpeg="$scratch/${source%.*}.jpg"
  [ "$(od -An -tx1 -N3 "$jpeg" | tr -d ' ')" = "ffd8ff" ] || fail "no JPEG was written for $source"
done
echo "check_installed: $prefix holds a working tojpeg"
