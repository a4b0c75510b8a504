#!/usr/bin/env bash
# Cross-builds the Windows program, build-windows/tojpeg.exe (x86-64, Release), with Debian's mingw-w64,
# installing the cross compiler when it is missing. Extra arguments go to cmake's configure step.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

TOJPEG_WINDOWS_BUILD_PACKAGES=(cmake ninja-build g++-mingw-w64-x86-64)

tojpeg_install_packages "${TOJPEG_WINDOWS_BUILD_PACKAGES[@]}" || exit 2
tojpeg_build build-windows Release -DCMAKE_TOOLCHAIN_FILE="$TOJPEG_ROOT/cmake/mingw-w64-x86_64.cmake" "$@" || exit 2
echo "build-windows: $TOJPEG_ROOT/build-windows/tojpeg.exe"
