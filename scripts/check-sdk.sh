#!/usr/bin/env bash
# Checks the installed SDK the way a module author meets it: installs a build
# into a fresh empty prefix, compiles a host file against the boundary header
# alone, builds the installed copy of examples/module-template out of tree
# against the installed package (find_package(ot_sdk2)), validates the module with the installed
# othost and checks every sample of its example patch's render.
# Usage: scripts/check-sdk.sh [BUILD_DIR]   (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
[ -f "$build/CMakeCache.txt" ] || { echo "check-sdk: no configured build in $build" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/ot-sdk-check.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

echo "--- install $build into an empty prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
othost=$prefix/bin/othost
template=$prefix/share/orvamods/examples/module-template
[ -f "$template/CMakeLists.txt" ] || { echo "check-sdk: no module template under $prefix/share" >&2; exit 1; }
[ -x "$othost" ] || { echo "check-sdk: no othost under $prefix/bin" >&2; exit 1; }
plugins=$(echo "$prefix"/lib*/orvamods/plugins)
source scripts/deliverables.sh
for name in "${DELIVERABLES[@]}"; do
  [ -f "$plugins/$name.so" ] || { echo "check-sdk: $name.so was not installed into $plugins" >&2; exit 1; }
done
"$othost" info "$plugins/${DELIVERABLES[0]}.so" | head -1

echo "--- the boundary header alone, from C and from C++"
printf '#include <OTHostInterface.h>\nint main(void) { ModuleRecord r; (void)r; return MD_OPEN; }\n' >"$work/host.c"
cp "$work/host.c" "$work/host.cpp"
cc -std=c99 -Wall -Wextra -Werror -I"$prefix/include/ot_sdk2" -c "$work/host.c" -o "$work/host_c.o"
c++ -std=c++17 -Wall -Wextra -Werror -I"$prefix/include/ot_sdk2" -c "$work/host.cpp" -o "$work/host_cpp.o"

echo "--- build the module template against the installed package"
cmake -S "$template" -B "$work/template" -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build "$work/template" >/dev/null
module=$work/template/gain.so

echo "--- validate"
"$othost" validate "$module"

echo "--- render the example patch and check its samples"
cp "$template/gain.json" "$work/"
out=$(cd "$work" && "$othost" render gain.json --plugins "$work/template")
echo "$out"
grep -q 'moving.Gain Text = "x2.00"' <<<"$out" || { echo "check-sdk: the panel side did not show the new gain" >&2; exit 1; }
grep -Eq '^ *steady +gain .* [1-9][0-9]* of [0-9]+$' <<<"$out" || { echo "check-sdk: the module with a static input never slept" >&2; exit 1; }
python3 "$template/check_render.py" "$work/gain.wav"
echo "check-sdk: passed"
