#!/usr/bin/env bash
# Checks that the C and C++ lines a change touches follow .clang-format: `git clang-format --diff`
# against the merge base with the main branch (origin/main, else main; FORMAT_BASE names another, e.g.
# FORMAT_BASE=HEAD^ for the last commit on main). Untouched code is never reformatted, and on the main
# branch itself there is no change to check. Where no base is there (a shallow clone without it, no main
# branch) the check says so and passes.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! git rev-parse --git-dir >/dev/null 2>&1; then
  echo "format check: not a git checkout, skipped"
  exit 0
fi
base=""
for ref in ${FORMAT_BASE:-} origin/main main; do
  if git rev-parse --verify -q "$ref^{commit}" >/dev/null && base=$(git merge-base HEAD "$ref" 2>/dev/null); then
    break
  fi
  base=""
done
if [ -z "$base" ]; then
  echo "format check: no base commit to compare with (shallow or single-branch clone), skipped"
  exit 0
fi

output=$(git clang-format --binary "${CLANG_FORMAT:-clang-format}" --diff --extensions c,cc,cpp,h,hpp "$base" 2>&1)
case "$output" in
  "" | "no modified files to format" | "clang-format did not modify any files")
    echo "format check: the lines changed since $(git rev-parse --short "$base") follow .clang-format"
    ;;
  *)
    echo "$output"
    echo "format check: the lines above, changed since $(git rev-parse --short "$base"), do not follow .clang-format" \
      "(git clang-format $(git rev-parse --short "$base") formats them; docs/Developing.md lists every check)"
    exit 1
    ;;
esac
