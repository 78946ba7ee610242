#!/usr/bin/env bash
# Checks that every C and C++ file the repository tracks follows .clang-format: clang-format --dry-run
# --Werror over all of them, a batch a core. A file that does not is named with the first lines
# clang-format would change, and the check fails. Outside a git checkout there is no list of files to
# check: the check says so and passes.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! git rev-parse --git-dir >/dev/null 2>&1; then
  echo "format check: not a git checkout, skipped"
  exit 0
fi
mapfile -d '' files < <(git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
[ "${#files[@]}" -gt 0 ] || { echo "format check: no C or C++ file"; exit 0; }
output=$(printf '%s\0' "${files[@]}" |
  xargs -0 -n 40 -P "$(nproc)" "${CLANG_FORMAT:-clang-format}" --dry-run --Werror 2>&1) || true
if [ -z "$output" ]; then
  echo "format check: the ${#files[@]} C and C++ files follow .clang-format"
  exit 0
fi
unformatted=$(grep -oE '^[^:]+:[0-9]+:[0-9]+: error:' <<<"$output" | cut -d: -f1 | sort -u || true)
head -n 40 <<<"$output"
echo "format check: $(grep -c . <<<"$unformatted") of ${#files[@]} files do not follow .clang-format:" $unformatted
echo "(clang-format -i FILE formats one; docs/Developing.md lists every check)"
exit 1
