#!/usr/bin/env bash
# The Linux package: a build's install tree, stripped, as a tarball whose
# bytes depend on the build alone: entries in name order, owned by root,
# every time stamp SOURCE_DATE_EPOCH, modes without the umask's say, and no
# name or time in the gzip header. The tarball's top folder is OUT's name
# without .tar.gz.
# Usage: SOURCE_DATE_EPOCH=SECONDS scripts/pack-linux.sh BUILD_DIR OUT.tar.gz
set -euo pipefail
export LC_ALL=C

[ $# -eq 2 ] || { echo "usage: pack-linux.sh BUILD_DIR OUT.tar.gz" >&2; exit 2; }
build=$1
out=$2
[ -f "$build/cmake_install.cmake" ] || { echo "pack-linux: no configured build in $build" >&2; exit 2; }
[[ ${SOURCE_DATE_EPOCH:-} =~ ^[0-9]+$ ]] ||
  { echo "pack-linux: SOURCE_DATE_EPOCH must be the packages' time stamp in seconds (the last commit's)" >&2; exit 2; }
case $out in *.tar.gz) ;; *) echo "pack-linux: $out: expected a name ending in .tar.gz" >&2; exit 2 ;; esac
name=$(basename "$out" .tar.gz)

stage=$(mktemp -d "${TMPDIR:-/tmp}/ot-pack.XXXXXX")
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage/$name" --strip >/dev/null
tar -C "$stage" --sort=name --format=gnu --mtime="@$SOURCE_DATE_EPOCH" \
  --owner=0 --group=0 --numeric-owner --mode='u+rwX,go+rX,go-w' -cf - "$name" | gzip -9 -n >"$out.part"
mv -f "$out.part" "$out"
