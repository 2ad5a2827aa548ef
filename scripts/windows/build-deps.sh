#!/usr/bin/env bash
# Cross-builds the engine's third-party libraries for Windows x64 from the pinned sources in
# third_party/ into <build-dir>/deps/prefix (headers, import libraries, DLLs, pkg-config files).
# Each library is built in a copy of its sources under <build-dir>/deps/src; a library whose
# sources (and this script and the toolchain file) are older than its stamp is not built again.
#   scripts/windows/build-deps.sh <build-dir>
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath -m "${1:?usage: $0 <build-dir>}")
work="$build/deps"
prefix="$work/prefix"
host=x86_64-w64-mingw32
jobs=2
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
mkdir -p "$work/src" "$work/stamps" "$work/logs" "$prefix/lib"

export CC=$host-gcc-posix CXX=$host-g++-posix
# Only the private prefix is searched for .pc files, never the build machine's.
export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH=""

# MinGW ships libiphlpapi.a in lower case while the Makefiles of libimobiledevice-glue and
# libusbmuxd ask for -lIphlpapi; on a case-sensitive file system libtool would then quietly
# build them static-only. A link under the spelling they ask for settles it.
compat="$work/compat-lib"
mkdir -p "$compat"
ln -sf "/usr/$host/lib/libiphlpapi.a" "$compat/libIphlpapi.a"

# True when the stamp of $1 is missing or older than any file of the given source trees.
stale() {
  local stamp="$work/stamps/$1.done"
  shift
  [ -f "$stamp" ] || return 0
  [ "$toolchain" -nt "$stamp" ] || [ "$root/scripts/windows/build-deps.sh" -nt "$stamp" ] && return 0
  [ -n "$(find "$@" -newer "$stamp" -print -quit)" ]
}

# Runs one library's build with its output in logs/<name>.log; prints the log's end on failure.
run_step() {
  local name=$1
  shift
  local log="$work/logs/$name.log" start=$SECONDS
  echo "== $name"
  if ! ("$@") >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "$name: failed (whole log: $log)" >&2
    exit 1
  fi
  touch "$work/stamps/$name.done"
  echo "   $((SECONDS - start)) s"
}

# A fresh copy of third_party/$1 to build in (the autotools steps write into their source tree).
fresh_copy() {
  rm -rf "$work/src/$1"
  cp -a "$root/third_party/$1" "$work/src/$1"
  cd "$work/src/$1"
}

news_version() { sed -n '1s/^Version //p' "$root/third_party/$1/NEWS"; }

autotools_build() {
  local name=$1
  shift
  fresh_copy "$name"
  # An exported tree has no git metadata: the version comes from NEWS.
  export RELEASE_VERSION
  RELEASE_VERSION=$(news_version "$name")
  NOCONFIGURE=1 ./autogen.sh
  ./configure --host=$host --prefix="$prefix" --enable-shared --disable-static \
    LDFLAGS="-L$compat -L$prefix/lib" CPPFLAGS="-I$prefix/include" "$@"
}

autotools_install() {
  autotools_build "$@"
  make -j $jobs
  make install
}

build_mbedtls() {
  fresh_copy mbedtls
  # A pairing record's certificates have an empty issuer name (see third_party/README.md).
  patch -p1 --no-backup-if-mismatch <"$root/third_party/patches/mbedtls-empty-issuer.patch"
  # mbedTLS 3.6.3 and later refuse to verify a server certificate without a host name, which
  # libimobiledevice never sets (it checks the device's certificate itself, against the pairing
  # record). Set in the installed configuration so the headers and the library agree.
  printf '\n#define MBEDTLS_SSL_CLI_ALLOW_WEAK_CERTIFICATE_VERIFICATION_WITHOUT_HOSTNAME\n' \
    >>include/mbedtls/mbedtls_config.h
  cmake -S . -B _build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DENABLE_TESTING=OFF -DENABLE_PROGRAMS=OFF \
    -DUSE_STATIC_MBEDTLS_LIBRARY=ON -DUSE_SHARED_MBEDTLS_LIBRARY=OFF -DGEN_FILES=OFF \
    -DMBEDTLS_FATAL_WARNINGS=OFF
  cmake --build _build -j $jobs
  cmake --install _build
}

build_libimobiledevice() {
  # libtatsu (which needs libcurl) serves only the ideviceimagemounter tool, not the library:
  # giving its variables skips the pkg-config check, and that tool is not built.
  # mbedTLS's Windows random source is BCryptGenRandom; libtool would move a -lbcrypt given
  # with mbedtls_LIBS ahead of -lmbedcrypto, so it is added last through LIBS.
  autotools_build libimobiledevice --without-cython --with-mbedtls \
    mbedtls_INCLUDES="$prefix/include" mbedtls_LIBDIR="$prefix/lib" \
    libtatsu_CFLAGS=-DPEXORA_NO_LIBTATSU libtatsu_LIBS=-lkernel32
  local make_args=(-j $jobs LIBS=-lbcrypt)
  for d in 3rd_party common src include; do make -C "$d" "${make_args[@]}"; done
  make -C tools "${make_args[@]}" idevice_id.exe ideviceinfo.exe idevicepair.exe
  for d in src include; do make -C "$d" install; done
  make -C . install-pkgconfigDATA
  for t in idevice_id ideviceinfo idevicepair; do
    ./libtool --mode=install install -m 755 "tools/$t.exe" "$prefix/bin/$t.exe"
  done
}

build_nghttp2() {
  fresh_copy nghttp2
  cmake -S . -B _build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DENABLE_LIB_ONLY=ON -DBUILD_SHARED_LIBS=OFF \
    -DBUILD_STATIC_LIBS=ON -DENABLE_DOC=OFF -DBUILD_TESTING=OFF -DENABLE_THIRD_PARTY=OFF
  cmake --build _build -j $jobs
  cmake --install _build
}

build_boringssl() {
  # Built where it lies (CMake builds out of tree): no assembler (no NASM), no Go, no Perl,
  # and only the two libraries the engine links; installed by hand so that the bssl tool
  # is not built.
  local b="$work/src/boringssl-build"
  rm -rf "$b"
  cmake -S "$root/third_party/boringssl" -B "$b" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DOPENSSL_NO_ASM=1 -DBUILD_TESTING=OFF -DBUILD_SHARED_LIBS=OFF
  cmake --build "$b" -j $jobs --target crypto ssl
  cp "$b/libcrypto.a" "$b/libssl.a" "$prefix/lib/"
  rm -rf "$prefix/include/openssl"
  cp -a "$root/third_party/boringssl/include/openssl" "$prefix/include/"
}

tp="$root/third_party"
st="$work/stamps"
total=$SECONDS
# A library is built again when its own sources or a library it links against changed.
stale mbedtls "$tp/mbedtls" "$tp/patches" && run_step mbedtls build_mbedtls
stale libplist "$tp/libplist" &&
  run_step libplist autotools_install libplist --without-cython --without-tests --without-tools
stale libimobiledevice-glue "$tp/libimobiledevice-glue" "$st/libplist.done" &&
  run_step libimobiledevice-glue autotools_install libimobiledevice-glue
stale libusbmuxd "$tp/libusbmuxd" "$st/libplist.done" "$st/libimobiledevice-glue.done" &&
  run_step libusbmuxd autotools_install libusbmuxd
stale libimobiledevice "$tp/libimobiledevice" "$st/libplist.done" "$st/libimobiledevice-glue.done" \
  "$st/libusbmuxd.done" "$st/mbedtls.done" && run_step libimobiledevice build_libimobiledevice
stale nghttp2 "$tp/nghttp2" && run_step nghttp2 build_nghttp2
stale boringssl "$tp/boringssl" && run_step boringssl build_boringssl
# Boost, nlohmann-json, spdlog and fmt are used header-only, straight from the build machine's
# Debian packages; links to just those folders keep the rest of /usr/include (glibc's headers)
# off the cross-compiler's search path.
mkdir -p "$prefix/host-include"
for h in boost nlohmann spdlog fmt; do ln -sfn "/usr/include/$h" "$prefix/host-include/$h"; done
echo "Windows dependencies in $prefix ($((SECONDS - total)) s)"
