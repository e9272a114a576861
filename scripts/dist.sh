#!/usr/bin/env bash
# Release packages, written to dist/:
#   orvamods-VERSION-win32.zip   the seven Windows DLLs, stripped, with their
#                                SHA-256 sums and a README for host users
#   orvamods-VERSION-linux-ARCH.tar.gz   the installed tree (othost, the
#                                deliverables, the Python package, the SDK,
#                                the docs and examples), stripped
#   SHA256SUMS                   sums of both packages
# Builds the dist and win32 presets first. The export and import check and
# the render guard (under Wine) run on the stripped DLLs, the ones that ship.
#
# The packages are reproducible: the same commit gives the same bytes in any
# clone (scripts/dist-check.sh compares). Every time stamp in them (the DLLs'
# PE headers, the archives' entries) is SOURCE_DATE_EPOCH, by default the
# time of the last commit.
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C TZ=UTC

JOBS=$(nproc 2>/dev/null || echo 2)
[ "$JOBS" -gt 8 ] && JOBS=8
STRIP=${STRIP:-i686-w64-mingw32-strip}
source scripts/deliverables.sh

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) ||
    { echo "dist: not a git checkout; set SOURCE_DATE_EPOCH to the release's time stamp in seconds" >&2; exit 2; }
fi
export SOURCE_DATE_EPOCH
if [ -n "$(git status --porcelain --untracked-files=no 2>/dev/null)" ]; then
  echo "dist: warning: the tree has changes that are not committed; these packages are not those of commit $(git rev-parse --short HEAD)" >&2
fi

bash scripts/setup.sh native win32
cmake --preset dist -DOT_WERROR=ON >/dev/null
cmake --build build/dist -j "$JOBS"
cmake --preset win32 -DOT_WERROR=ON -DOT_ONLY= >/dev/null
cmake --build build/win32 -j "$JOBS" --target "${DELIVERABLES[@]}" render_guard_test

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/dist/CMakeCache.txt)
[ -n "$version" ] || { echo "dist: no project version in build/dist" >&2; exit 1; }
rm -rf dist
mkdir -p dist
stage=$(mktemp -d "${TMPDIR:-/tmp}/ot-dist.XXXXXX")
trap 'rm -rf "$stage"' EXIT

# --- Windows: the DLLs, stripped (strip writes SOURCE_DATE_EPOCH as the PE
# time stamp), checked, summed, described
win=orvamods-$version-win32
mkdir -p "$stage/$win"
for name in "${DELIVERABLES[@]}"; do
  dll=build/win32/plugins/$name.dll
  [ -f "$dll" ] || { echo "dist: $dll was not built" >&2; exit 1; }
  "$STRIP" --strip-all -o "$stage/$win/$name.dll" "$dll"
  printf '  %-15s %8d bytes unstripped, %8d stripped\n' "$name.dll" "$(stat -c %s "$dll")" \
    "$(stat -c %s "$stage/$win/$name.dll")"
done
bash scripts/check-win32-exports.sh "$stage/$win"
# The stripped DLLs, as shipped, still render the stored samples.
OT_GUARD_PLUGIN_DIR="$stage/$win" bash scripts/wine-run.sh build/win32/tests/guard/render_guard_test.exe
(cd "$stage/$win" && sha256sum -- *.dll >SHA256SUMS)
# The README names each DLL as the host shows it, with its pins, from what
# othost info reads from the same modules built natively.
for name in "${DELIVERABLES[@]}"; do
  build/dist/othost info --json "build/dist/plugins/$name.so"
done >"$stage/info.jsonl"
/usr/bin/python3 scripts/windows-readme.py "$version" "$stage/info.jsonl" "$stage/$win/SHA256SUMS" "$stage/$win/README.txt"
# Entries in name order, with fixed modes and times (zip keeps local time:
# TZ is UTC) and no extra fields (-X) or folder entries (-D).
chmod 0755 "$stage/$win"
chmod 0644 "$stage/$win"/*
touch -d "@$SOURCE_DATE_EPOCH" "$stage/$win"/*
(cd "$stage" && printf '%s\n' "$win"/* | zip -q -X -D "$OLDPWD/dist/$win.zip" -@)

# --- Linux: the install tree
linux=orvamods-$version-linux-$(uname -m)
bash scripts/pack-linux.sh build/dist "dist/$linux.tar.gz"

(cd dist && sha256sum -- "$win.zip" "$linux.tar.gz" >SHA256SUMS)
echo "dist: wrote (time stamp $(date -u -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S') UTC)"
ls -l dist
cat dist/SHA256SUMS
