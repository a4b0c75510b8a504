#!/usr/bin/env bash
# Builds the Windows program (scripts/build-windows.sh) and tests it end to end under Wine, headless, in a fresh
# Wine prefix inside a temporary folder that is deleted afterwards: first the form of tojpeg.exe (machine,
# subsystem, imported libraries), then every case of tests/windows/wine_cases.py. Installs Wine, ImageMagick and
# Python when missing. Exits non-zero when a check fails.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

TOJPEG_WINDOWS_TEST_PACKAGES=(wine wine64 imagemagick python3)

tojpeg_install_packages "${TOJPEG_WINDOWS_TEST_PACKAGES[@]}" || exit 2
started=$SECONDS
# Warnings fail this build, as they fail the Linux one in CI.
"$TOJPEG_ROOT/scripts/build-windows.sh" -DTOJPEG_WERROR=ON || exit 2
exe="$TOJPEG_ROOT/build-windows/tojpeg.exe"
echo "test-windows: built in $((SECONDS - started)) s; tojpeg.exe is $(stat -c %s "$exe") bytes"

version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$TOJPEG_ROOT/build-windows/CMakeCache.txt")"
status=0
python3 "$TOJPEG_ROOT/tests/windows/check_pe.py" "$exe" "$version" || status=1

scratch="$(mktemp -d "${TMPDIR:-/tmp}/tojpeg-wine.XXXXXX")" || exit 2
export WINEPREFIX="$scratch/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LANG=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY
# Only this prefix's server is stopped; other Wine users on the machine keep theirs.
cleanup() {
  wineserver -k >/dev/null 2>&1
  wineserver -w >/dev/null 2>&1
  rm -rf "$scratch"
}
trap cleanup EXIT

started=$SECONDS
if ! timeout 600 wineboot -i </dev/null >"$scratch/wineboot.log" 2>&1; then
  cat "$scratch/wineboot.log" >&2
  echo "test-windows: the Wine prefix could not be made" >&2
  exit 2
fi
echo "test-windows: Wine prefix made in $((SECONDS - started)) s"

python3 "$TOJPEG_ROOT/tests/windows/wine_cases.py" "$exe" "$scratch/cases" || status=1
exit "$status"
