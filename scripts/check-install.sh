#!/usr/bin/env bash
# Checks the README's order on a tree where nothing has been built yet: its first command (./scripts/run.sh on a
# picture), then `cmake --install build --prefix P`, after which tests/packaging/check_installed.sh checks the
# installed program, manual page and file-manager entries. CI runs it first, on its clean clone, so the later
# builds reuse what it built; where build/ already exists it works on a fresh clone of HEAD in a temporary
# folder instead (uncommitted changes are not in it).
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

scratch="$(mktemp -d "${TMPDIR:-/tmp}/tojpeg-install.XXXXXX")" || exit 2
trap 'rm -rf "$scratch"' EXIT
tree="$TOJPEG_ROOT"
if [[ -e "$TOJPEG_ROOT/build" ]]; then
  tree="$scratch/clone"
  git clone -q "$TOJPEG_ROOT" "$tree" || exit 2
  echo "check-install: build/ exists here, so the check runs on a fresh clone of HEAD"
fi

picture="$scratch/first.bmp"
sh "$TOJPEG_ROOT/tests/packaging/write_test_bmp.sh" "$picture"
started=$SECONDS
"$tree/scripts/run.sh" "$picture" || { echo "check-install: ./scripts/run.sh exited $?" >&2; exit 1; }
[[ "$(od -An -tx1 -N3 "$scratch/first.jpg" | tr -d ' ')" == ffd8ff ]] ||
  { echo "check-install: ./scripts/run.sh wrote no JPEG" >&2; exit 1; }
echo "check-install: ./scripts/run.sh built and converted in $((SECONDS - started)) s"
cmake --install "$tree/build" --prefix "$scratch/prefix" >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log" >&2; echo "check-install: cmake --install failed after ./scripts/run.sh" >&2; exit 1; }
sh "$TOJPEG_ROOT/tests/packaging/check_installed.sh" "$scratch/prefix"
