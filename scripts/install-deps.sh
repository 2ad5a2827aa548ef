#!/usr/bin/env bash
# Installs the Debian packages of the named lists that are missing, and for the browser list the
# npm packages of the browser tests. Quiet and quick when everything is present.
#   scripts/install-deps.sh [engine] [test] [shell] [browser] [windows]
# Each name is a list in deps/: engine is deps/debian.txt (building and running the engine), the
# others deps/debian-<name>.txt. The engine's list is always included; no name means every list.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

names=("$@")
[ ${#names[@]} -gt 0 ] || names=(engine test shell browser windows)
lists=("$root/deps/debian.txt")
browser=0
for n in "${names[@]}"; do
  case "$n" in
    engine) ;;
    test | shell | windows) lists+=("$root/deps/debian-$n.txt") ;;
    browser) lists+=("$root/deps/debian-browser.txt"); browser=1 ;;
    *) echo "usage: $0 [engine] [test] [shell] [browser] [windows]" >&2; exit 2 ;;
  esac
done

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive

wanted=$(cat "${lists[@]}" | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
missing=()
for p in $wanted; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing Debian packages: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

[ $browser -eq 1 ] || exit 0

# Browser tests: playwright-core drives Debian's chromium; never downloads a browser.
# Debian's nodejs comes without npm; a machine whose node brings its own npm keeps it.
if [ -f "$root/tests/browser/package.json" ] && ! command -v npm >/dev/null 2>&1; then
  echo "Installing npm"
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends npm >/dev/null
fi
if [ -f "$root/tests/browser/package.json" ] && [ ! -d "$root/tests/browser/node_modules/playwright-core" ]; then
  echo "Installing npm packages for the browser tests"
  (cd "$root/tests/browser" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --no-audit --no-fund --silent)
fi
