#!/usr/bin/env bash
# Makes the Wine prefix the Windows engine's tests share, once per build folder:
# <dir>/prefix (wineboot, no Mono or Gecko prompt) with bcryptprimitives.dll in its system32
# (Wine 8 has none; BoringSSL needs its ProcessPrng). A prefix made before is kept; the DLL is
# built again when its source changed. Exits 77 (a skip to ctest) when Wine or MinGW is missing.
#   scripts/windows/wine-prefix.sh <dir>
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=$(realpath -m "${1:?usage: $0 <dir>}")
host=x86_64-w64-mingw32
wine=$(command -v wine64 || { [ -x /usr/lib/wine/wine64 ] && echo /usr/lib/wine/wine64; } || command -v wine || true)
for tool in "$wine" "$(command -v wineserver || true)" "$(command -v $host-gcc || true)"; do
  if [ -z "$tool" ]; then
    echo "skipped: wine64, wineserver or $host-gcc is not installed (make windows installs them)"
    exit 77
  fi
done
mkdir -p "$dir"
exec 9>"$dir/.lock"
flock 9

export WINEPREFIX="$dir/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
shim_src="$root/tests/windows/bcryptprimitives.c"
shim="$dir/bcryptprimitives.dll"
if [ ! -f "$shim" ] || [ "$shim_src" -nt "$shim" ]; then
  $host-gcc -O2 -shared -o "$shim.tmp" "$shim_src" -lbcrypt
  mv "$shim.tmp" "$shim"
fi
if [ ! -f "$dir/prefix.done" ]; then
  rm -rf "$WINEPREFIX"
  start=$(date +%s%N)
  "$wine" wineboot -i >"$dir/wineboot.log" 2>&1
  wineserver -w
  echo "wineboot: the prefix took $((($(date +%s%N) - start) / 1000000)) ms"
  touch "$dir/prefix.done"
fi
cp "$shim" "$WINEPREFIX/drive_c/windows/system32/bcryptprimitives.dll"
echo "Wine prefix: $WINEPREFIX"
