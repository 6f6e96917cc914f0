#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The house rules a tool keeps: every C++ source formatted as .clang-format
# says, every source file with its licence line, and clang-tidy's checks of
# .clang-tidy clean over src/.
#   scripts/lint.sh BUILD_DIR     (a configured build with compile_commands.json)
# exit 0: clean; 1: a rule is broken (the offending lines are printed)
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
build=${1:?usage: scripts/lint.sh BUILD_DIR}
jobs=$(nproc 2>/dev/null || echo 2)
failed=0

mapfile -t sources < <(git ls-files '*.cpp' '*.h' 2>/dev/null || find src tests tools bench fuzz -name '*.cpp' -o -name '*.h')
echo "clang-format: ${#sources[@]} files"
if ! clang-format --dry-run --Werror "${sources[@]}"; then
    echo "Formatting differs from .clang-format: run clang-format -i on the files above."
    failed=1
fi

unlicensed=$(git ls-files | grep -E '\.(cpp|h|c|sh|bash|py|cmake|yml|yaml)$|(^|/)CMakeLists\.txt$' |
    while read -r f; do head -n 3 "$f" | grep -q 'SPDX-License-Identifier: MIT' || echo "$f"; done)
if [ -n "$unlicensed" ]; then
    echo "No SPDX-License-Identifier: MIT line at the head of:"
    echo "$unlicensed" | sed 's/^/    /'
    failed=1
fi

if [ ! -f "$build/compile_commands.json" ]; then
    echo "lint: $build/compile_commands.json is missing (configure with -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)" >&2
    exit 1
fi
mapfile -t tidy < <(git ls-files 'src/*.cpp' 2>/dev/null || find src -name '*.cpp')
echo "clang-tidy: ${#tidy[@]} files in src/, $jobs at a time"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
printf '%s\n' "${tidy[@]}" | xargs -P "$jobs" -n 4 clang-tidy -p "$build" --quiet >"$log" 2>&1
status=$?
grep -E 'warning:|error:' "$log" | sort -u
if [ $status -ne 0 ]; then
    echo "clang-tidy found the faults above (.clang-tidy lists the checks)."
    failed=1
fi
exit $failed
