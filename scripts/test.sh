#!/usr/bin/env bash
# Sets up and builds tojpeg with its tests (Release, into build/), then runs every test through ctest.
# Extra arguments go to ctest, e.g. ./scripts/test.sh -R e2e
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

tojpeg_install_packages "${TOJPEG_BUILD_PACKAGES[@]}" "${TOJPEG_TEST_PACKAGES[@]}" || exit 2
tojpeg_build build Release -DTOJPEG_BUILD_TESTS=ON || exit 2
tojpeg_ctest build "$@"
