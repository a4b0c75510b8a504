#!/usr/bin/env bash
# Builds the Debian package, build-deb/tojpeg_<version>_<arch>.deb, with CPack from a Release tree of its own:
# the program alone, linked against the system's shared libjpeg, giflib and C++ runtime rather than the archives
# the everyday build takes them from, so that Debian's updates of those libraries reach the installed program.
# Installs what the build needs when it is missing. Prints the package's path last.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

# CPack reads the program's type with `file` and its library dependencies with dpkg-shlibdeps.
TOJPEG_PACKAGE_BUILD_PACKAGES=(file dpkg-dev)

tojpeg_install_packages "${TOJPEG_BUILD_PACKAGES[@]}" "${TOJPEG_PACKAGE_BUILD_PACKAGES[@]}" || exit 2
tree="$TOJPEG_ROOT/build-deb"
mkdir -p "$tree"
if ! tojpeg_build build-deb Release -DTOJPEG_BUILD_TESTS=OFF -DTOJPEG_STATIC_LIBRARIES=OFF >"$tree/build.log" 2>&1
then
  cat "$tree/build.log" >&2
  echo "build-package: the build failed" >&2
  exit 2
fi
rm -f "$tree"/tojpeg_*.deb
if ! (cd "$tree" && cpack -G DEB >cpack.log 2>&1); then
  cat "$tree/cpack.log" >&2
  echo "build-package: cpack failed" >&2
  exit 2
fi
debs=("$tree"/tojpeg_*.deb)
echo "${debs[0]}"
