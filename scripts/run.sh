#!/usr/bin/env bash
# Sets up and builds tojpeg (Release, into build/), ready for `cmake --install build`, then converts the image
# named by the arguments.
# Usage: ./scripts/run.sh path/to/image.png   (the program's exit code is passed through)
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

tojpeg_install_packages "${TOJPEG_BUILD_PACKAGES[@]}" || exit 2
# A new build tree leaves the tests out, since their packages are test.sh's to install; a tree that test.sh
# made keeps them.
configure=()
[[ -f "$TOJPEG_ROOT/build/CMakeCache.txt" ]] || configure=(-DTOJPEG_BUILD_TESTS=OFF)
# The build talks only when it fails, so what is left on the terminal is the program's own behaviour.
mkdir -p "$TOJPEG_ROOT/build"
log="$TOJPEG_ROOT/build/run-build.log"
# The program, its decoder modules and the compressed manual page: all that `cmake --install build` installs.
if ! TOJPEG_TARGETS="tojpeg packaging_files" tojpeg_build build Release "${configure[@]}" >"$log" 2>&1; then
  cat "$log" >&2
  echo "run.sh: the build failed (log: $log)" >&2
  exit 2
fi
exec "$TOJPEG_ROOT/build/tojpeg" "$@"
