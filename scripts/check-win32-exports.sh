#!/usr/bin/env bash
# Checks every Windows DLL in the given folders: it must export exactly
# getModuleProperties and makeModule (by those plain names, nothing else, not
# even by ordinal) and import from Windows system DLLs only, so that it loads
# on a machine with nothing else installed (no MinGW runtime DLLs).
# Usage: scripts/check-win32-exports.sh PLUGIN_DIR...
# Exits non-zero when a folder holds no DLL or any DLL breaks a rule.
set -uo pipefail

OBJDUMP=${OBJDUMP:-i686-w64-mingw32-objdump}
command -v "$OBJDUMP" >/dev/null || { echo "check-win32-exports: $OBJDUMP not found" >&2; exit 2; }
[ $# -gt 0 ] || { echo "usage: $0 PLUGIN_DIR..." >&2; exit 2; }

# DLLs that every Windows installation has (lower case).
is_system_dll() {
  case "${1,,}" in
    kernel32.dll|msvcrt.dll|ntdll.dll|user32.dll|advapi32.dll|gdi32.dll|shell32.dll|ole32.dll|\
    oleaut32.dll|comdlg32.dll|comctl32.dll|ws2_32.dll|winmm.dll|shlwapi.dll|version.dll|bcrypt.dll|\
    ucrtbase.dll|api-ms-win-*.dll) return 0 ;;
    *) return 1 ;;
  esac
}

expected="getModuleProperties makeModule"
bad=0
checked=0
for dir in "$@"; do
  shopt -s nullglob
  dlls=("$dir"/*.dll)
  shopt -u nullglob
  if [ ${#dlls[@]} -eq 0 ]; then
    echo "FAIL $dir: no DLL found"
    bad=$((bad + 1))
    continue
  fi
  for dll in "${dlls[@]}"; do
    checked=$((checked + 1))
    if ! dump=$("$OBJDUMP" -p "$dll" 2>&1); then
      echo "FAIL $dll: objdump cannot read it: $dump"
      bad=$((bad + 1))
      continue
    fi
    problems=()
    # Imports: one "DLL Name:" line per imported DLL.
    imports=$(sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' <<<"$dump" | tr -d '\r')
    while IFS= read -r name; do
      [ -n "$name" ] || continue
      is_system_dll "$name" || problems+=("imports $name")
    done <<<"$imports"
    # Exports by name: the "[Ordinal/Name Pointer] Table" section.
    names=$(awk '/^\[Ordinal\/Name Pointer\] Table/ {on=1; next}
                 on && /^[[:space:]]*$/ {on=0}
                 on && /^[[:space:]]*\[/ {sub(/^[[:space:]]*\[[^]]*\][[:space:]]*/, ""); print}' <<<"$dump" |
            LC_ALL=C sort)
    # Every export, named or not: the entries of the export address table.
    count=$(awk '/^Export Address Table -- Ordinal Base/ {on=1; next}
                 on && /^[[:space:]]*$/ {on=0}
                 on && /^[[:space:]]*\[/ {n++} END {print n+0}' <<<"$dump")
    got=$(tr '\n' ' ' <<<"$names" | sed 's/ *$//')
    [ "$got" = "$expected" ] || problems+=("exports [${got}] instead of [${expected}]")
    [ "$count" -eq 2 ] || problems+=("has $count export entries instead of 2")
    if [ ${#problems[@]} -gt 0 ]; then
      for p in "${problems[@]}"; do echo "FAIL $dll: $p"; done
      bad=$((bad + 1))
    else
      echo "ok   $dll: exports $expected; imports $(tr '\n' ' ' <<<"$imports" | sed 's/ *$//')"
    fi
  done
done
echo "check-win32-exports: $checked DLL(s) checked, $bad with problems"
[ "$bad" -eq 0 ]
