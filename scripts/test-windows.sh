#!/usr/bin/env bash
# Builds the Windows program and its release zip (scripts/build-windows.sh) and tests them end to end under
# Wine, headless, in a fresh Wine prefix inside a temporary folder that is deleted afterwards: first the form
# of tojpeg.exe (machine, subsystem, imported libraries, manifest, version information, icon), then every case
# of tests/windows/wine_cases.py, each an exact command line started through CreateProcessW, under the code
# pages 1252 and 932, and the zip's install.cmd and uninstall.cmd. Wine runs as an ordinary user (nobody, when
# this script runs as root), as Windows users do, so that a read-only folder binds. Installs Wine, ImageMagick,
# Python and the locales' sources when missing. Exits non-zero when a check fails.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

TOJPEG_WINDOWS_TEST_PACKAGES=(wine wine64 imagemagick python3 locales)

tojpeg_install_packages "${TOJPEG_WINDOWS_TEST_PACKAGES[@]}" || exit 2
started=$SECONDS
# Warnings fail this build, as they fail the Linux one in CI.
"$TOJPEG_ROOT/scripts/build-windows.sh" -DTOJPEG_WERROR=ON || exit 2
build="$TOJPEG_ROOT/build-windows"
exe="$build/tojpeg.exe"
echo "test-windows: built in $((SECONDS - started)) s; tojpeg.exe is $(stat -c %s "$exe") bytes"

version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
status=0
python3 "$TOJPEG_ROOT/tests/windows/check_pe.py" "$exe" "$version" || status=1

scratch="$(mktemp -d "${TMPDIR:-/tmp}/tojpeg-wine.XXXXXX")" || exit 2
asUser=()
if ((EUID == 0)); then
  asUser=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  chown nobody:nogroup "$scratch"
fi
# The user's own environment, and nothing of this one: Wine keeps its prefix, its home and its locales here.
inScratch() {
  "${asUser[@]}" env -i PATH=/usr/bin:/bin HOME="$scratch/home" LANG=C.UTF-8 LOCPATH="$scratch/locales" \
    WINEPREFIX="$scratch/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" "$@"
}
# Only this prefix's server is stopped; other Wine users on the machine keep theirs.
cleanup() {
  inScratch wineserver -k >/dev/null 2>&1
  inScratch wineserver -w >/dev/null 2>&1
  rm -rf "$scratch"
}
trap cleanup EXIT

# Wine takes the system's code page from the locale, which must exist: made here, not on the system.
inScratch mkdir -p "$scratch/home" "$scratch/locales" "$scratch/bin" || exit 2
for locale in en_US ja_JP; do
  inScratch localedef -i "$locale" -f UTF-8 "$scratch/locales/$locale.UTF-8" || {
    echo "test-windows: the locale $locale.UTF-8 could not be made" >&2
    exit 2
  }
done
# Copied where that user can read them, whoever owns the checkout.
for file in "$build"/{tojpeg.exe,tojpeg-system-codepage.exe,launch.exe,"tojpeg-$version-windows-x64.zip"} \
  "$TOJPEG_ROOT/tests/windows/wine_cases.py"; do
  cp "$file" "$scratch/bin/" && chmod a+r "$scratch/bin/${file##*/}" || exit 2
done

started=$SECONDS
if ! inScratch timeout 600 wineboot -i </dev/null >"$scratch/wineboot.log" 2>&1; then
  cat "$scratch/wineboot.log" >&2
  echo "test-windows: the Wine prefix could not be made" >&2
  exit 2
fi
echo "test-windows: Wine prefix made in $((SECONDS - started)) s"
# One server for every case, rather than one started and stopped around each run: the boot's own goes first,
# and a first run starts the services the server keeps, away from the cases' own output.
inScratch wineserver -w && inScratch wineserver -p || exit 2
inScratch wine cmd /c exit 0 </dev/null >/dev/null 2>&1

inScratch python3 "$scratch/bin/wine_cases.py" "$scratch/bin" || status=1
exit "$status"
