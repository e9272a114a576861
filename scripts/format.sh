#!/usr/bin/env bash
# Checks that the project's C++ sources follow .clang-format.
# Usage: scripts/format.sh          list the files that differ (exit 1 if any)
#        scripts/format.sh --fix    rewrite them in place
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "format.sh: clang-format not found (scripts/setup.sh installs it)" >&2; exit 3; }

fix=0
case "${1:-}" in
  --fix) fix=1 ;;
  "") ;;
  -h|--help) sed -n '2,4p' "$0"; exit 0 ;;
  *) echo "format.sh: unknown option '$1' (expected --fix)" >&2; exit 2 ;;
esac

mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.hpp')
if [ "$fix" = 1 ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
differ=0
for f in "${files[@]}"; do
  if ! clang-format --dry-run --Werror "$f" >/dev/null 2>&1; then
    echo "format.sh: $f: not formatted as .clang-format says (scripts/format.sh --fix rewrites it)"
    differ=$((differ + 1))
  fi
done
if [ "$differ" -gt 0 ]; then
  echo "format.sh: $differ of ${#files[@]} files need formatting"
  exit 1
fi
echo "format.sh: all ${#files[@]} files formatted"
