#!/usr/bin/env bash
# Cross-builds the Windows program, build-windows/tojpeg.exe (x86-64, Release), with Debian's mingw-w64, and its
# release, build-windows/tojpeg-<version>-windows-x64.zip (the program, LICENSE, README.txt, install.cmd and
# uninstall.cmd), installing the cross compiler and Python (which draws the icon) when they are missing. Extra
# arguments go to cmake's configure step.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

TOJPEG_WINDOWS_BUILD_PACKAGES=(cmake ninja-build g++-mingw-w64-x86-64 python3)

tojpeg_install_packages "${TOJPEG_WINDOWS_BUILD_PACKAGES[@]}" || exit 2
tojpeg_build build-windows Release -DCMAKE_TOOLCHAIN_FILE="$TOJPEG_ROOT/cmake/mingw-w64-x86_64.cmake" "$@" || exit 2
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$TOJPEG_ROOT/build-windows/CMakeCache.txt")"
echo "build-windows: $TOJPEG_ROOT/build-windows/tojpeg.exe"
echo "build-windows: $TOJPEG_ROOT/build-windows/tojpeg-$version-windows-x64.zip"
