#!/usr/bin/env bash
# Re-creates third_party/<name>/ from a local git copy of its upstream repository at the pinned
# commit, trimmed to what the Windows dependency build needs (third_party/README.md says what
# and why). Run it only to move a pin: the trees it writes are committed as they are.
#   scripts/windows/vendor.sh <name> <git-dir>
# e.g. scripts/windows/vendor.sh libplist ~/mirrors/libplist.git
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
name=${1:?name}
git_dir=${2:?git dir}

# name -> pinned commit
declare -A pins=(
  [libplist]=dddb76d74a646a7ec41cfa6b9f7772830b7acbd2
  [libimobiledevice-glue]=da770a7687f35fbb981db4d7b47b1b032cd5c2c7
  [libusbmuxd]=93eb168bf6b07472d17781328c21df0c60300524
  [libimobiledevice]=fa0f79190142bc309307967c058f89c1b36eb6b8
  [mbedtls]=0bebf8b8c7f07abe3571ded48a11aa907a1ffb20
  [mbedtls-framework]=dff9da04438d712f7647fd995bc90fadd0c0e2ce
  [nghttp2]=85e300c79fb6dbcfa9c1013215c8710c1c2cd3d2
  [boringssl]=a0689af29e8e460f1e5380e0fb74cef1b342e810
)
commit=${pins[$name]:?unknown name $name}

dest="$root/third_party/$name"
[ "$name" != mbedtls-framework ] || dest="$root/third_party/mbedtls/framework"
keep_framework=""
if [ "$name" = mbedtls ] && [ -d "$dest/framework" ]; then
  keep_framework=$(mktemp -d)
  mv "$dest/framework" "$keep_framework/"
fi
rm -rf "$dest"
mkdir -p "$dest"
# A partial copy of a repository may lack its largest blobs (test data only): the export is
# made from the pinned tree less those files, written to a scratch object store.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
objects=$(cd "$git_dir" && cd "$(git rev-parse --git-path objects)" && pwd)
mkdir -p "$scratch/objects"
export GIT_INDEX_FILE="$scratch/index" GIT_OBJECT_DIRECTORY="$scratch/objects"
export GIT_ALTERNATE_OBJECT_DIRECTORIES="$objects"
git -C "$git_dir" read-tree "$commit"
absent=$(git -C "$git_dir" ls-files -s | awk '{ print $2 }' |
  git -C "$git_dir" cat-file --batch-check='%(objectname)' | sed -n 's/ missing$//p')
if [ -n "$absent" ]; then
  git -C "$git_dir" ls-files -s | grep -F "$absent" | cut -f2 | while read -r path; do
    echo "left out (absent from the copy): $path"
    git -C "$git_dir" rm -q --cached -- "$path"
  done
fi
git -C "$git_dir" archive "$(git -C "$git_dir" write-tree)" | tar -x -C "$dest"
unset GIT_INDEX_FILE GIT_OBJECT_DIRECTORY GIT_ALTERNATE_OBJECT_DIRECTORIES
cd "$dest"

# Keeps only the listed top-level entries.
keep_only() {
  local entry keep
  for entry in * .[!.]*; do
    [ -e "$entry" ] || continue
    keep=0
    for k in "$@"; do [ "$entry" = "$k" ] && keep=1; done
    [ $keep -eq 1 ] || rm -rf "$entry"
  done
}
# Empties a directory that automake still lists (a Makefile.am it never enters in our build).
only_makefile_am() {
  find "$1" -mindepth 1 ! -name Makefile.am -delete
}

# Test vectors, hand-written assembler, the FIPS policy documents and the source lists of
# the other build systems: nothing the CMake build without assembler reads.
extra_trim_boringssl() {
  find crypto ssl decrepit pki \( -name '*.txt' -o -name '*.S' -o -name '*.asm' -o -name '*.pl' \
    -o -name '*.go' -o -name '*.docx' -o -name '*.pem' -o -name '*.der' -o -name '*.json' \) -delete
  rm -rf crypto/fipsmodule/policydocs gen/sources.bzl gen/sources.gni gen/sources.mk gen/sources.json
}

case "$name" in
  libplist)
    rm -rf .github .gitignore .gitattributes
    only_makefile_am cython
    only_makefile_am test
    only_makefile_am fuzz
    ;;
  libimobiledevice-glue | libusbmuxd)
    rm -rf .github .gitignore .gitattributes
    ;;
  libimobiledevice)
    rm -rf .github .gitignore .gitattributes
    only_makefile_am cython
    ;;
  mbedtls)
    keep_only CMakeLists.txt LICENSE README.md cmake include library 3rdparty pkgconfig
    if [ -n "$keep_framework" ]; then
      mv "$keep_framework/framework" . && rmdir "$keep_framework"
    fi
    ;;
  mbedtls-framework)
    # The library build enters only its (empty) CMakeLists.txt; the rest serves tests and
    # code generation, which the committed generated sources of the release make unneeded.
    keep_only CMakeLists.txt LICENSE README.md
    ;;
  nghttp2)
    keep_only CMakeLists.txt CMakeOptions.txt cmake cmakeconfig.h.in COPYING LICENSE AUTHORS \
      README.rst lib third-party src examples contrib bpf doc integration-tests
    rm -rf lib/fuzz
    # Their CMakeLists.txt files are still entered (each does nothing in a library-only
    # build), and the top level still configures the .in files of doc/ and integration-tests/.
    for d in third-party src examples bpf; do
      find "$d" -mindepth 1 ! -name CMakeLists.txt -delete
    done
    find doc integration-tests -mindepth 1 -type f ! -name '*.in' -delete
    find doc integration-tests -mindepth 1 -type d -empty -delete
    find contrib -mindepth 1 -type f ! -name CMakeLists.txt ! -name '*.in' -delete
    ;;
  boringssl)
    keep_only CMakeLists.txt LICENSE README.md BUILDING.md cmake crypto ssl include gen decrepit \
      pki tool third_party
    keep_only_in() { (cd "$1" && shift && keep_only "$@"); }
    keep_only_in third_party fiat
    # Assembler (the build uses OPENSSL_NO_ASM), tests and their data.
    find gen -name '*.S' -delete -o -name '*.asm' -delete
    rm -rf gen/test_support pki/testdata ssl/test crypto/test/*.cc
    find . \( -name '*_test.cc' -o -name '*_tests.txt' -o -name '*_test.txt' -o -name 'test_vectors' \
      -o -name testdata \) -prune -exec rm -rf {} +
    find crypto -path '*/test/*' -name '*.txt' -delete
    extra_trim_boringssl
    find . -type d -empty -delete
    ;;
esac
du -sh "$dest"
