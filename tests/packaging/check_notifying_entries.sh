#!/bin/sh
# The file managers' "Convert to JPEG" tells the user when no JPEG was written, and only then: the desktop entry
# is started by gio launch (GLib's own reading of the Exec key, as GNOME's file managers read it) on a picture
# that converts and on one that does not, with the built tojpeg and a notify-send of this test's on PATH that
# records what it is asked to show. The Dolphin service menu and the Nemo action run the same command.
# Usage: check_notifying_entries.sh BUILD_DIR
set -eu
build=$1
fail() {
  echo "check_notifying_entries: $*" >&2
  exit 1
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/bin" "$scratch/pictures"
ln -s "$build/tojpeg" "$scratch/bin/tojpeg"
cat >"$scratch/bin/notify-send" <<SCRIPT
#!/bin/sh
printf '%s\n' "\$@" >"$scratch/notified"
SCRIPT
chmod +x "$scratch/bin/notify-send"
# A picture, and a file of the same type that is no picture; the names hold what a shell would take for its own.
good="$scratch/pictures/it's \$5 \"a\".bmp"
bad="$scratch/pictures/it's \$5 \"b\".bmp"
sh "$(dirname "$0")/write_test_bmp.sh" "$good"
printf 'BM not a picture' >"$bad"

# Waits up to five seconds for a file: gio launch does not wait for what it starts.
appears() {
  tries=50
  while [ ! -e "$1" ] && [ $tries -gt 0 ]; do
    sleep 0.1
    tries=$((tries - 1))
  done
  [ -e "$1" ]
}

PATH="$scratch/bin:/usr/bin:/bin" gio launch "$build/packaging/tojpeg.desktop" "$bad" || fail "gio launch failed"
appears "$scratch/notified" || fail "no notification for a picture that was not converted"
expected=$(printf '%s\n' --icon=image-x-generic "No JPEG was written" "it's \$5 \"b\".bmp could not be converted to JPEG.")
[ "$(cat "$scratch/notified")" = "$expected" ] || fail "the notification said: $(cat "$scratch/notified")"
rm "$scratch/notified"

PATH="$scratch/bin:/usr/bin:/bin" gio launch "$build/packaging/tojpeg.desktop" "$good" || fail "gio launch failed"
appears "$scratch/pictures/it's \$5 \"a\".jpg" || fail "the picture was not converted"
sleep 0.5
[ ! -e "$scratch/notified" ] || fail "a notification for a picture that was converted: $(cat "$scratch/notified")"

exec_of() { sed -n 's/^Exec=//p' "$1" | sed 's/ %[fF]$//'; }
command=$(exec_of "$build/packaging/tojpeg.desktop")
for entry in dolphin-servicemenu.desktop tojpeg.nemo_action; do
  [ "$(exec_of "$build/packaging/$entry")" = "$command" ] || fail "$entry runs another command"
done
echo "check_notifying_entries: a failed conversion is told, a good one is not"
