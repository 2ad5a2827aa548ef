#!/usr/bin/env bash
# Gathers the Windows engine into <build-dir>/out: pexora-engine.exe (without its debugging
# information, as the DLLs) and exactly the DLLs it loads that Windows does not provide, found by following
# the imports of the exe and of each DLL taken. Fails naming any DLL that is neither built into
# <build-dir>/deps/prefix/bin nor one of Windows' own (those MinGW has an import library for).
#   scripts/windows/gather.sh <build-dir>
set -euo pipefail
build=$(realpath -m "${1:?usage: $0 <build-dir>}")
host=x86_64-w64-mingw32
exe="$build/engine/engine/pexora-engine.exe"
bin="$build/deps/prefix/bin"
out="$build/out"

imports() { $host-objdump -p "$1" | sed -n 's/^\s*DLL Name: //p'; }

rm -rf "$out"
mkdir -p "$out"
$host-strip -o "$out/pexora-engine.exe" "$exe"

pending=("$out/pexora-engine.exe")
missing=()
while [ ${#pending[@]} -gt 0 ]; do
  file=${pending[0]}
  pending=("${pending[@]:1}")
  while read -r dll; do
    [ -e "$out/$dll" ] && continue
    if [ -e "$bin/$dll" ]; then
      $host-strip -o "$out/$dll" "$bin/$dll"
      pending+=("$out/$dll")
    elif [ ! -e "/usr/$host/lib/lib$(tr '[:upper:]' '[:lower:]' <<<"${dll%.*}").a" ]; then
      missing+=("$dll (needed by $(basename "$file"))")
    fi
  done < <(imports "$file")
done
if [ ${#missing[@]} -gt 0 ]; then
  printf 'Not found for %s: %s\n' "$out" "${missing[@]}" >&2
  exit 1
fi
ls -l "$out"
