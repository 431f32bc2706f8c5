#!/usr/bin/env bash
# Checks the tree's form: every C++ file as .clang-format lays it out, and
# every shell script clean under shellcheck. Prints what differs and fails;
# `scripts/lint.sh --fix` rewrites the C++ files instead.
set -euo pipefail
cd "$(dirname "$0")/.."

fix=0
if [[ ${1:-} == --fix ]]; then fix=1; fi

# The C++ layout is checked once the tree names its style in .clang-format.
sources=()
if [[ -f .clang-format ]]; then
  mapfile -t sources < <(git ls-files '*.cpp' '*.h' '*.cpp.in')
  if ((fix)); then
    clang-format -i "${sources[@]}"
  else
    clang-format --dry-run -Werror "${sources[@]}"
  fi
fi

mapfile -t scripts < <(git ls-files 'scripts/*.sh' 'bench/*.sh' 'fuzz/*.sh' '.ci/run')
shellcheck "${scripts[@]}"
echo "lint: ${#sources[@]} C++ files formatted, ${#scripts[@]} scripts clean"
