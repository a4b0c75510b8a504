#!/bin/sh
# Checks an installed tojpeg under PREFIX: the manual page, the desktop entry, the Dolphin service menu, the Nemo
# action and the copyright file are in their places, man finds and shows the page, and the installed program
# converts a picture. Usage: check_installed.sh PREFIX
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
# A red and a blue pixel, as a 24-bit BMP.
printf 'BM\076\000\000\000\000\000\000\000\066\000\000\000\050\000\000\000\002\000\000\000\001\000\000\000\001\000\030\000\000\000\000\000\010\000\000\000\023\013\000\000\023\013\000\000\000\000\000\000\000\000\000\000\000\000\377\377\000\000\000\000' >"$scratch/pixels.bmp"
"$prefix/bin/tojpeg" "$scratch/pixels.bmp" || fail "the installed program exited $? on a BMP"
[ "$(od -An -tx1 -N3 "$scratch/pixels.jpg" | tr -d ' ')" = "ffd8ff" ] || fail "no JPEG was written"
echo "check_installed: $prefix holds a working tojpeg"
