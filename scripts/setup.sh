# Shared set-up for run.sh, test.sh and CI: installs the Debian packages the build and the tests need, and builds.
# Source it for the functions; run it on its own to install only.

TOJPEG_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Every Debian package the project needs, in one place: the compiler and build tools, the codec libraries, the
# test framework and the format checker, ImageMagick (the tests' independent decoder, /usr/bin/convert-im6.q16),
# a CMYK colour profile for the CMYK tests (libgs-common), and GNU time for the benchmark.
TOJPEG_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libspng-dev libpng-dev libjpeg62-turbo-dev libgif-dev libtiff-dev libwebp-dev libheif-dev liblcms2-dev
  libgtest-dev libgmock-dev clang-format
  imagemagick python3-pil libgs-common time
)

# Installs whatever is missing from TOJPEG_PACKAGES; asks apt for nothing when all is there.
tojpeg_install_packages() {
  local missing=() package status
  for package in "${TOJPEG_PACKAGES[@]}"; do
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
# to build. TOJPEG_WERROR=ON makes warnings errors (CI sets it); by default a newer compiler's new warning
# does not stop a user's build.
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
  cmake --build "$dir" -j "$(nproc)" "${targets[@]}" || return 1
}

# tojpeg_ctest DIR [CTEST_ARGS...]: runs the whole suite built in DIR.
tojpeg_ctest() {
  local dir="$1"
  shift
  [[ "$dir" == /* ]] || dir="$TOJPEG_ROOT/$dir"
  ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" --timeout 600 "$@"
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  set -euo pipefail
  tojpeg_install_packages
fi
