#!/bin/bash
# The manual's loops find the files they say they find, whatever the case of their extensions: each example
# that converts many files is taken from the page's source, run in bash on a folder of names in both cases,
# with a tojpeg of this test's on PATH that records each path it is given.
# Usage: check_manual_examples.sh PATH/TO/tojpeg.1
set -eu
page=$1
fail() {
  echo "check_manual_examples: $*" >&2
  exit 1
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/bin" "$scratch/pictures/sub"
printf '#!/bin/sh\nprintf "%%s\\n" "$1" >>"%s/converted"\n' "$scratch" >"$scratch/bin/tojpeg"
chmod +x "$scratch/bin/tojpeg"
for name in a.png B.PNG IMG_0001.HEIC c.heic notes.txt d.tif E.TIF f.tiff G.TIFF sub/h.Tif sub/i.jpg; do
  : >"$scratch/pictures/$name"
done

# The page's example blocks, as a reader types them: roff's escapes for a minus, a quote and a backslash undone.
examples=$(awk '/^\.EX/ { block = ""; inside = 1; next } /^\.EE/ { print block "\x1e"; inside = 0 }
                inside { block = block $0 "\n" }' "$page" | sed 's/\\-/-/g; s/\\(aq/'"'"'/g; s/\\e/\\/g')
run() {
  rm -f "$scratch/converted"
  (cd "$scratch/pictures" && PATH="$scratch/bin:$PATH" bash -c "$1")
  LC_ALL=C sort "$scratch/converted" 2>/dev/null | tr '\n' ' '
}
loop=$(printf '%s' "$examples" | awk -v RS='\x1e' '/for f in/')
tree=$(printf '%s' "$examples" | awk -v RS='\x1e' '/find \./')
[ -n "$loop" ] && [ -n "$tree" ] || fail "the page has no loop or no find example"

seen=$(run "$loop")
[ "$seen" = "B.PNG IMG_0001.HEIC a.png c.heic " ] || fail "the loop converted: $seen"
seen=$(run "$tree")
[ "$seen" = "./E.TIF ./G.TIFF ./d.tif ./f.tiff ./sub/h.Tif " ] || fail "the find example converted: $seen"
echo "check_manual_examples: the loops find every case of their extensions"
