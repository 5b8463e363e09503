#!/usr/bin/env bash
# Fails when a C++ source of the program or its tests is not formatted by .clang-format.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
mapfile -t files < <(git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'tools/*.cpp' 'res/*.h')
clang-format --dry-run --Werror "${files[@]}"
echo "format: ${#files[@]} files checked"
