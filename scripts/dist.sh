#!/usr/bin/env bash
# Release packages, written to dist/:
#   orvamods-VERSION-win32.zip   the seven Windows DLLs, stripped, with their
#                                SHA-256 sums and a short text for host users
#   orvamods-VERSION-linux-ARCH.tar.gz   the installed tree (othost, the
#                                deliverables, the SDK), stripped
#   SHA256SUMS                   sums of both packages
# Builds the release and win32 presets first. The export and import check
# and the render guard (under Wine) run on the stripped DLLs, the ones that
# ship.
set -euo pipefail
cd "$(dirname "$0")/.."

JOBS=$(nproc 2>/dev/null || echo 2)
[ "$JOBS" -gt 8 ] && JOBS=8
STRIP=${STRIP:-i686-w64-mingw32-strip}
deliverables=(resonator sideband diskvoice linebank levelgrab transport tempopitch)

bash scripts/setup.sh native win32
cmake --preset release -DOT_WERROR=ON >/dev/null
cmake --build build/release -j "$JOBS"
cmake --preset win32 -DOT_WERROR=ON -DOT_ONLY= >/dev/null
cmake --build build/win32 -j "$JOBS" --target "${deliverables[@]}" render_guard_test

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/release/CMakeCache.txt)
[ -n "$version" ] || { echo "dist: no project version in build/release" >&2; exit 1; }
rm -rf dist
mkdir -p dist
stage=$(mktemp -d "${TMPDIR:-/tmp}/ot-dist.XXXXXX")
trap 'rm -rf "$stage"' EXIT

# --- Windows: the DLLs, stripped, checked, summed, described
win=orvamods-$version-win32
mkdir -p "$stage/$win"
for name in "${deliverables[@]}"; do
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
sed "s/@VERSION@/$version/g" packaging/README-windows.txt | sed 's/$/\r/' >"$stage/$win/README.txt"
(cd "$stage" && zip -q -X -r "$OLDPWD/dist/$win.zip" "$win")

# --- Linux: the install tree
arch=$(uname -m)
linux=orvamods-$version-linux-$arch
cmake --install build/release --prefix "$stage/$linux" --strip >/dev/null
tar -C "$stage" --owner=0 --group=0 --numeric-owner -czf "dist/$linux.tar.gz" "$linux"

(cd dist && sha256sum -- "$win.zip" "$linux.tar.gz" >SHA256SUMS)
echo "dist: wrote"
ls -l dist
