#!/usr/bin/env bash
# Installs the Debian packages listed in deps/*.txt that are missing (the Windows
# cross-build's and Wine's, deps/debian-windows.txt, among them), and the npm packages of the
# browser tests. Quiet and quick when everything is present.
# With --windows (what `make windows` runs) only the engine's list and the Windows list.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

windows=0
case "${1:-}" in
  "") ;;
  --windows) windows=1 ;;
  *) echo "usage: $0 [--windows]" >&2; exit 2 ;;
esac

if [ $windows -eq 1 ]; then
  lists=("$root/deps/debian.txt" "$root/deps/debian-windows.txt")
else
  lists=("$root"/deps/debian*.txt)
fi
wanted=$(cat "${lists[@]}" | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
missing=()
for p in $wanted; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing Debian packages: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

[ $windows -eq 0 ] || exit 0

# Browser tests: playwright-core drives Debian's chromium; never downloads a browser.
# Debian's nodejs comes without npm; a machine whose node brings its own npm keeps it.
if [ -f "$root/tests/browser/package.json" ] && ! command -v npm >/dev/null 2>&1; then
  echo "Installing npm"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends npm >/dev/null
fi
if [ -f "$root/tests/browser/package.json" ] && [ ! -d "$root/tests/browser/node_modules/playwright-core" ]; then
  echo "Installing npm packages for the browser tests"
  (cd "$root/tests/browser" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --no-audit --no-fund --silent)
fi
