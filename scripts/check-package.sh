#!/usr/bin/env bash
# Builds the Debian package (scripts/build-package.sh), shows its size, dependencies and lintian's report, then
# installs it with apt-get, checks the installed program, its manual page and desktop files
# (tests/packaging/check_installed.sh), and removes the package again. Fails when lintian reports an error or a
# check fails. Installs lintian when missing.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

tojpeg_install_packages lintian man-db || exit 2
asRoot=()
((EUID == 0)) || asRoot=(sudo)

deb="$("$TOJPEG_ROOT/scripts/build-package.sh" | tail -n 1)"
[[ -f "$deb" ]] || exit 2
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes, installed $(dpkg-deb -f "$deb" Installed-Size) KiB"
echo "package: Depends: $(dpkg-deb -f "$deb" Depends)"

status=0
# The colour library is loaded by name on first use, so the library scan cannot find it: the package must.
[[ "$(dpkg-deb -f "$deb" Depends)" == *liblcms2-2* ]] ||
  { echo "package: Depends does not name liblcms2-2, which the program loads" >&2; status=1; }
# The decoder modules' libraries are found by the library scan, which must have reached the modules.
for library in libjxl0.7 libraw20 libheif1; do
  [[ "$(dpkg-deb -f "$deb" Depends)" == *"$library "* ]] ||
    { echo "package: Depends does not name $library, which a decoder module links" >&2; status=1; }
done
echo "=== lintian ==="
lintian --display-info --pedantic "$deb" 2>&1 | grep -v '^running with root privileges'
lintianStatus=${PIPESTATUS[0]}
if ((lintianStatus != 0)); then
  echo "package: lintian reports errors" >&2
  status=1
fi

removePackage() { "${asRoot[@]}" env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q tojpeg </dev/null >/dev/null 2>&1; }
if ! "${asRoot[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$deb" </dev/null >"$(dirname "$deb")/apt.log" 2>&1
then
  cat "$(dirname "$deb")/apt.log" >&2
  echo "package: apt-get could not install it" >&2
  exit 1
fi
trap removePackage EXIT
sh "$TOJPEG_ROOT/tests/packaging/check_installed.sh" /usr || status=1
# Found the way a user asks for it, on man's own search path.
[[ "$(man -w tojpeg 2>/dev/null)" == /usr/share/man/man1/tojpeg.1.gz ]] ||
  { echo "package: man tojpeg does not find the page" >&2; status=1; }

removePackage
trap - EXIT
if [[ -e /usr/bin/tojpeg ]]; then
  echo "package: /usr/bin/tojpeg is still there after removal" >&2
  status=1
fi
((status == 0)) && echo "package: installed, checked and removed again"
exit "$status"
