#!/usr/bin/env bash
# Fails when clang-format 14 (with the repository's .clang-format) would change any C++ file of
# the tree, listing the files and the command that formats them.
set -euo pipefail
cd "$(dirname "$0")/.."

# Tracked files and new ones not ignored, so a file not yet added is checked as well.
mapfile -t files < <(git ls-files --cached --others --exclude-standard '*.cc' '*.h')
# One run over every file: each change it would make is reported as "FILE:LINE:COL: warning:
# code should be clang-formatted"; any other failure of the tool fails the gate too.
if ! report=$(clang-format-14 --style=file --dry-run "${files[@]}" 2>&1); then
  echo "clang-format-14 failed:" >&2
  echo "$report" >&2
  exit 1
fi
mapfile -t unformatted < <(echo "$report" |
  sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: [a-z]*: code should be clang-formatted.*/\1/p' | sort -u)
if [ "${#unformatted[@]}" -gt 0 ]; then
  echo "clang-format would change ${#unformatted[@]} of ${#files[@]} C++ files:" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  echo "format them with:" >&2
  echo "  clang-format-14 -i ${unformatted[*]}" >&2
  exit 1
fi
echo "format: ${#files[@]} C++ files as clang-format leaves them"
