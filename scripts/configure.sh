#!/usr/bin/env bash
# Configures a build tree with CMake (Ninja) when it has not been configured yet, or when one of
# the given -D settings differs from what its cache holds; otherwise does nothing, so that the
# make targets can name the settings they need without paying for a configure every time.
#   scripts/configure.sh <build-dir> [-DNAME=VALUE | -DNAME:TYPE=VALUE ...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:?usage: $0 <build-dir> [-DNAME=VALUE ...]}
shift

cache="$dir/CMakeCache.txt"
needed=0
[ -f "$dir/build.ninja" ] && [ -f "$cache" ] || needed=1
if [ $needed -eq 0 ]; then
  for arg in "$@"; do
    case "$arg" in
      -D*=*)
        setting=${arg#-D}
        name=${setting%%=*}
        name=${name%%:*}
        value=${setting#*=}
        cached=$(sed -n "s/^$name:[^=]*=//p" "$cache" | head -n1)
        if ! grep -q "^$name:" "$cache" || [ "$cached" != "$value" ]; then
          needed=1
          break
        fi
        ;;
    esac
  done
fi
[ $needed -eq 1 ] || exit 0
exec cmake -S "$root" -B "$dir" -G Ninja "$@"
