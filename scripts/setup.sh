# Shared set-up for run.sh, test.sh and CI: installs the Debian packages the build and the tests need, and builds.
# Source it for the functions; run it on its own to install both package lists.

TOJPEG_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# The Debian packages the project needs, in two lists. Building tojpeg needs only the first: the compiler and
# build tools and the codec libraries.
TOJPEG_BUILD_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libisal-dev zlib1g-dev libjpeg62-turbo-dev libgif-dev libtiff-dev libwebp-dev libheif-dev liblcms2-dev
  libde265-dev libdav1d-dev libjxl-dev libraw-dev
)
# The tests add the test framework, libspng (the PNG decoder the tests hold ours to), zlib and libpng for
# fixtures, the format checker, ImageMagick (the tests' independent decoder, /usr/bin/convert-im6.q16) and
# Pillow, heif-enc (libheif-examples, which codes the tiles of the HEIF grids the tests make), a CMYK colour
# profile for the CMYK tests (libgs-common), GNU time for the benchmark, the manual page and desktop entry
# checkers, gio, which starts the desktop entry as GNOME's file managers do, and the JPEG XL and LibRaw tools:
# cjxl makes the JPEG XL fixtures, djxl and dcraw_emu are those formats' oracles.
TOJPEG_TEST_PACKAGES=(
  libgtest-dev libgmock-dev libspng-dev zlib1g-dev libpng-dev clang-format
  imagemagick python3-pil libheif-examples libgs-common time
  groff-base man-db desktop-file-utils libglib2.0-bin
  libjxl-tools libraw-bin
)

# tojpeg_install_packages [PACKAGE...]: installs whichever of the named packages (by default both lists) are
# missing; asks apt for nothing when all are there.
tojpeg_install_packages() {
  local wanted=("$@")
  ((${#wanted[@]} > 0)) || wanted=("${TOJPEG_BUILD_PACKAGES[@]}" "${TOJPEG_TEST_PACKAGES[@]}")
  local missing=() package status
  for package in "${wanted[@]}"; do
    status="$(dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null || true)"
    [[ "$status" == ii* ]] || missing+=("$package")
  done
  ((${#missing[@]} == 0)) && return 0

  local asRoot=()
  if ((EUID != 0)); then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "setup: not root and no sudo; please install: ${missing[*]}" >&2
      return 1
    fi
    asRoot=(sudo)
  fi
  echo "setup: installing ${missing[*]}" >&2
  "${asRoot[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q >&2 || return 1
  "${asRoot[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null >&2 || return 1
}

# tojpeg_build DIR BUILD_TYPE [CMAKE_ARGS...]: configures (Ninja when present, else make) and builds everything
# into DIR, relative to the repository root unless absolute. TOJPEG_TARGETS, when set, names the only targets
# to build; TOJPEG_JOBS, when set, caps the parallel jobs (default: one per core). TOJPEG_WERROR=ON makes
# warnings errors (CI sets it); by default a newer compiler's new warning does not stop a user's build.
tojpeg_build() {
  local dir="$1" buildType="$2"
  shift 2
  [[ "$dir" == /* ]] || dir="$TOJPEG_ROOT/$dir"
  local generator=()
  # An existing build directory keeps the generator it was made with; CMake refuses to switch.
  if [[ ! -f "$dir/CMakeCache.txt" ]]; then
    if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); else generator=(-G "Unix Makefiles"); fi
  fi
  cmake -S "$TOJPEG_ROOT" -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE="$buildType" \
    -DTOJPEG_WERROR="${TOJPEG_WERROR:-OFF}" "$@" || return 1
  local targets=()
  [[ -n "${TOJPEG_TARGETS:-}" ]] && targets=(--target ${TOJPEG_TARGETS})
  cmake --build "$dir" -j "${TOJPEG_JOBS:-$(nproc)}" "${targets[@]}" || return 1
}

# tojpeg_ctest DIR [CTEST_ARGS...]: runs the whole suite built in DIR, TOJPEG_JOBS tests at a time.
tojpeg_ctest() {
  local dir="$1"
  shift
  [[ "$dir" == /* ]] || dir="$TOJPEG_ROOT/$dir"
  ctest --test-dir "$dir" --output-on-failure -j "${TOJPEG_JOBS:-$(nproc)}" --timeout 600 "$@"
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  set -euo pipefail
  tojpeg_install_packages
fi
