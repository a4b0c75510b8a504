#!/usr/bin/env bash
# Checks that every C++ file follows .clang-format; prints the offending lines and fails when one does not.
# The generated case table is left as its script writes it.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
git ls-files -z '*.cpp' '*.h' ':!src/platform/linux/text_case_table.h' | xargs -0 clang-format --dry-run -Werror
