#!/usr/bin/env bash
# Checks that the release packages are reproducible: builds them again with
# scripts/dist.sh in a clean clone of the same commit, in another folder, and
# compares them byte for byte with those in dist/ (make dist first). On a
# difference it names the packages, and the DLLs, that differ.
# Usage: scripts/dist-check.sh
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C

[ -f dist/SHA256SUMS ] || { echo "dist-check: no dist/SHA256SUMS (make dist first)" >&2; exit 2; }
# The commit, or with changes not yet committed a commit of the tree as it is
# (files git does not track are left out), at the time of the last commit as
# dist.sh takes it.
commit=$(git stash create)
if [ -n "$commit" ]; then
  echo "dist-check: the tree has changes that are not committed; they are built too (files git does not track are not)"
else
  commit=$(git rev-parse HEAD)
fi
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct HEAD)}
work=$(mktemp -d "${TMPDIR:-/tmp}/ot-dist-check.XXXXXX")
# The clone's Wine server (its render guard ran under Wine) ends before its folder goes.
trap 'WINEPREFIX="$work/orvamods/build/win32/wineprefix" wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT

echo "--- make dist again in a clean clone of ${commit:0:12} ($work/orvamods)"
git clone -q --no-checkout --shared . "$work/orvamods"
git -C "$work/orvamods" checkout -q --detach "$commit"
(cd "$work/orvamods" && bash scripts/dist.sh >"$work/dist.log" 2>&1) ||
  { tail -40 "$work/dist.log"; echo "dist-check: make dist failed in the clean clone" >&2; exit 1; }

if cmp -s dist/SHA256SUMS "$work/orvamods/dist/SHA256SUMS"; then
  for package in $(awk '{print $2}' dist/SHA256SUMS); do
    cmp "dist/$package" "$work/orvamods/dist/$package"
  done
  echo "dist-check: the same bytes from both builds:"
  cat dist/SHA256SUMS
  exit 0
fi
echo "dist-check: the packages differ between the two builds:" >&2
diff dist/SHA256SUMS "$work/orvamods/dist/SHA256SUMS" >&2 || true
for dir in dist "$work/orvamods/dist"; do
  mkdir -p "$work/unzip/$dir"
  unzip -q -o "$dir"/*-win32.zip -d "$work/unzip/$dir"
done
diff <(cat "$work/unzip/dist"/*/SHA256SUMS) <(cat "$work/unzip/$work/orvamods/dist"/*/SHA256SUMS) >&2 ||
  echo "dist-check: (above: the DLLs that differ)" >&2
exit 1
