#!/usr/bin/env bash
# The Linux package, packed twice by scripts/pack-linux.sh (the same bytes
# both times), unpacked into an empty folder and used from an empty folder
# beside it: no file in it names the source, build or packing folder;
# othost's subcommands, an installed example patch, the demo from the
# installed examples, a plot, a sweep and the Python example of the installed
# docs/python.md all work there.
# Usage: package_test.sh SOURCE_DIR BUILD_DIR PYTHON PYTHON_INSTALL_DIR
set -euo pipefail
export LC_ALL=C
source=$1
build=$2
python=$3
python_dir=$4

# Everything this test writes, its children's temporary files included, lies
# in one folder of its own, removed at the end.
work=$(mktemp -d "${TMPDIR:-/tmp}/ot-package-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tmp" "$work/cache" "$work/a" "$work/b" "$work/unpacked" "$work/cwd"
export TMPDIR=$work/tmp XDG_CACHE_HOME=$work/cache MPLCONFIGDIR=$work/cache/matplotlib MPLBACKEND=Agg
unset PYTHONPATH OTHOST OTHOST_PLUGIN_DIR

fail() {
  echo "package_test: $*" >&2
  exit 1
}
run() {  # run COMMAND...: in the empty folder; its output is kept in $work/out
  echo "+ $*"
  (cd "$work/cwd" && "$@") >"$work/out" 2>&1 || { cat "$work/out"; fail "failed: $*"; }
}

echo "--- pack twice"
export SOURCE_DATE_EPOCH=1700000000
bash "$source/scripts/pack-linux.sh" "$build" "$work/a/orvamods-test.tar.gz"
bash "$source/scripts/pack-linux.sh" "$build" "$work/b/orvamods-test.tar.gz"
cmp "$work/a/orvamods-test.tar.gz" "$work/b/orvamods-test.tar.gz" || fail "two packs of one build differ"
tar -C "$work/unpacked" -xzf "$work/a/orvamods-test.tar.gz"
root=$work/unpacked/orvamods-test
othost=$root/bin/othost
[ -x "$othost" ] || fail "no bin/othost in the package"

echo "--- no installed file names a folder of the build"
found=$(grep -rlF -e "$source/" -e "$build" -e "$work" "$root" || true)
if [ -n "$found" ]; then
  while read -r file; do  # what each one holds, for the report
    echo "$file:"
    grep -aoF -e "$source/" -e "$build" -e "$work" "$file" | sort | uniq -c | head -5
  done <<<"$found"
  fail "these installed files hold the source, build or packing folder: $found"
fi
for doc in README.md docs/python.md docs/sweeps.md docs/writing-a-module.md; do
  [ -f "$root/share/doc/orvamods/$doc" ] || fail "share/doc/orvamods/$doc was not installed"
done

echo "--- othost from the unpacked tree, in an empty folder"
plugins=$root/lib/orvamods/plugins
run "$othost" --version
run "$othost" info "$plugins/resonator.so"
grep -q '"resonator"' "$work/out" || fail "othost info did not show resonator's name"
run "$othost" validate "$plugins/resonator.so" --quick --only loads,identity,pins
run "$othost" completion bash
run "$othost" render "$root/share/orvamods/examples/loop.json" -o loop.wav --quiet
[ -s "$work/cwd/loop.wav" ] || fail "render of the installed loop.json wrote no loop.wav"
# The demo from a copy of the installed examples (its patches write and read
# ../build/ beside them, the texts as scripts/demo.sh writes them), by
# deliverable names found beside othost.
cp -r "$root/share/orvamods/examples" "$work/cwd/examples"
mkdir "$work/cwd/build"
printf '%s;\r\n' "(silence)" one two three >"$work/cwd/build/demo-texts.txt"
run "$othost" render examples/loop.json --quiet
run "$othost" render examples/demo.json
if grep -qi 'warning' "$work/out"; then cat "$work/out"; fail "the installed demo rendered with warnings"; fi
[ -s "$work/cwd/build/demo.wav" ] || fail "the installed demo wrote no build/demo.wav"
run "$othost" plot response resonator -o r.png
[ "$(head -c 8 "$work/cwd/r.png" | od -An -tx1 | tr -d ' ')" = 89504e470d0a1a0a ] ||
  fail "othost plot wrote no PNG file"
run "$othost" sweep "$root/share/orvamods/examples/loop.json" --set shade.Pitch=1,2 --seconds 0.1 --out swept --quiet
[ "$(ls "$work/cwd/swept" | tr '\n' ' ')" = "index.jsonl shade.Pitch=1.wav shade.Pitch=2.wav " ] ||
  fail "othost sweep wrote \"$(ls "$work/cwd/swept" | tr '\n' ' ')\" into its folder"

echo "--- the Python package of the unpacked tree"
export PYTHONPATH=$root/$python_dir
run "$python" -c 'import othost, sys; print(othost.PLUGIN_DIR); print(othost.OTHOST); print(" ".join(othost.deliverables()))'
[ "$(sed -n 1p "$work/out")" = "$plugins" ] || fail "the package looks for the deliverables in $(sed -n 1p "$work/out")"
[ "$(sed -n 2p "$work/out")" = "$othost" ] || fail "the package runs $(sed -n 2p "$work/out") as othost"
[ "$(sed -n 3p "$work/out")" = "$(tr '\n' ' ' <<<"$(ls "$plugins" | sed 's/\.so$//')" | sed 's/ $//')" ] ||
  fail "othost.deliverables() gives \"$(sed -n 3p "$work/out")\""
example=$("$python" -c 'import re, sys; print(re.findall(r"```python\n(.*?)```", open(sys.argv[1]).read(), re.S)[0])' \
  "$root/share/doc/orvamods/docs/python.md")
rm -f "$work/cwd/resonator.png"
run "$python" -c "$example"
grep -q '^peak of the filtered saw: ' "$work/out" || { cat "$work/out"; fail "the Python example printed no peak"; }
[ -s "$work/cwd/resonator.png" ] || fail "the Python example drew no resonator.png"
unset PYTHONPATH

# Installed with the default prefix (/usr/local) or into /usr, Debian's
# python3 finds the package without PYTHONPATH.
if [ "$python" = /usr/bin/python3 ]; then
  for prefix in /usr/local /usr; do
    "$python" -c 'import sys; sys.exit(sys.argv[1] not in sys.path)' "$prefix/$python_dir" ||
      fail "$python does not search $prefix/$python_dir"
  done
fi
echo "package_test: passed"
