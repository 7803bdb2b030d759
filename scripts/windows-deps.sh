#!/usr/bin/env bash
# Prepares the Windows cross build: the mingw-w64 compilers and wine from
# Debian, and, inside the build directory, the libraries that build links
# against, all made from Debian's own packages:
#   deps/include   nlohmann/json and CLI11 headers (links to the Debian headers)
#   deps/gtest     GoogleTest built from /usr/src/googletest
#   deps/sqlite    SQLite built from the amalgamation of the `sqlite3` source package
#   deps/openssl   OpenSSL's two libraries, from the `openssl` source package
#   deps/nats      the NATS C client, from the `nats.c` source package, with TLS
#                  from deps/openssl
# Each step is skipped when its result is already there. As root it installs
# what is missing; otherwise it prints the commands to run and stops.
#
# usage: scripts/windows-deps.sh [build-dir]   (default: build/windows)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
build_dir=$(realpath -m "${1:-build/windows}")
deps="$build_dir/deps"
toolchain="$repo/cmake/mingw-w64-x86_64.cmake"
triplet=x86_64-w64-mingw32
src_list=/etc/apt/sources.list.d/lumo-deb-src.sources

packages=(cmake ninja-build make tcl dpkg-dev g++-mingw-w64-x86-64-posix wine64
          nlohmann-json3-dev libcli11-dev googletest)

log() { echo "[windows-deps] $*" >&2; }

missing_packages() {
  local p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}

has_sqlite_source() { apt-get source --print-uris sqlite3 >/dev/null 2>&1; }

# The deb-src entries for the suites the machine already installs from.
deb_src_entries() {
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed -e 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources
  elif [ -f /etc/apt/sources.list ]; then
    grep -E '^deb ' /etc/apt/sources.list | sed -e 's/^deb /deb-src /'
  fi
}

install_system_parts() {
  local missing need_src=0
  missing=$(missing_packages | tr '\n' ' ')
  has_sqlite_source || need_src=1
  [ -z "${missing// /}" ] && [ $need_src -eq 0 ] && return 0

  if [ "$(id -u)" -ne 0 ]; then
    [ -n "${missing// /}" ] && echo "missing packages: $missing" >&2
    [ $need_src -eq 1 ] && echo "missing: a deb-src entry for the sqlite3 source package" >&2
    echo "run as root:" >&2
    if [ $need_src -eq 1 ]; then
      if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        echo "  sed -e 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources > $src_list" >&2
      else
        echo "  grep -E '^deb ' /etc/apt/sources.list | sed -e 's/^deb /deb-src /' > ${src_list%.sources}.list" >&2
      fi
    fi
    echo "  apt-get update && apt-get install -y --no-install-recommends $missing" >&2
    exit 1
  fi

  if [ $need_src -eq 1 ]; then
    local target=$src_list
    [ -f /etc/apt/sources.list.d/debian.sources ] || target=${src_list%.sources}.list
    log "adding deb-src entries in $target"
    deb_src_entries > "$target"
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  if [ -n "${missing// /}" ]; then
    log "installing: $missing"
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends $missing >/dev/null
  fi
}

link_headers() {
  mkdir -p "$deps/include"
  ln -sfn /usr/include/nlohmann "$deps/include/nlohmann"
  ln -sfn /usr/include/CLI "$deps/include/CLI"
}

build_gtest() {
  [ -f "$deps/gtest/lib/libgtest.a" ] && [ -f "$deps/gtest/lib/libgtest_main.a" ] && return 0
  log "building GoogleTest from /usr/src/googletest"
  cmake -S /usr/src/googletest -B "$deps/gtest-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON -DCMAKE_INSTALL_PREFIX="$deps/gtest" >/dev/null
  cmake --build "$deps/gtest-build" -j2 >/dev/null
  cmake --install "$deps/gtest-build" >/dev/null
}

build_sqlite() {
  [ -f "$deps/sqlite/lib/libsqlite3.a" ] && [ -f "$deps/sqlite/include/sqlite3.h" ] && return 0
  local work="$deps/sqlite-src" tree
  mkdir -p "$work"
  tree=$(find "$work" -maxdepth 1 -mindepth 1 -type d -name 'sqlite3-*' | head -n1)
  if [ -z "$tree" ]; then
    log "fetching the sqlite3 source package"
    (cd "$work" && apt-get source -qq sqlite3 >/dev/null 2>&1)
    tree=$(find "$work" -maxdepth 1 -mindepth 1 -type d -name 'sqlite3-*' | head -n1)
  fi
  if [ ! -f "$tree/sqlite3.c" ]; then
    log "making the amalgamation in $tree"
    (cd "$tree" && ./configure >/dev/null && make -j2 sqlite3.c >/dev/null)
  fi
  log "compiling SQLite for Windows"
  mkdir -p "$deps/sqlite/lib" "$deps/sqlite/include"
  "$triplet-gcc-posix" -O2 -DSQLITE_THREADSAFE=1 -c "$tree/sqlite3.c" -o "$work/sqlite3.o"
  rm -f "$deps/sqlite/lib/libsqlite3.a"
  "$triplet-ar" rcs "$deps/sqlite/lib/libsqlite3.a" "$work/sqlite3.o"
  cp "$tree/sqlite3.h" "$deps/sqlite/include/sqlite3.h"
}

timed() {
  local start=$SECONDS
  "$@"
  log "$1: $((SECONDS - start)) s"
}

# apt-get source PACKAGE into DIR, from the suites the machine installs from;
# where the mirror no longer holds that suite's files of the package, from
# the next Debian release's source index, in an apt state of this build's own
# (the machine's own sources and lists are left as they are). apt checks the
# files against the signed index either way.
fetch_source() {
  local package=$1 dir=$2
  mkdir -p "$dir"
  (cd "$dir" && apt-get source -qq "$package" >/dev/null 2>&1) && return 0
  rm -rf "${dir:?}"/*
  local next=trixie
  local state="$deps/apt-$next"
  log "the machine's suites do not give the $package source; fetching $next's"
  mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/sources"
  # The machine's Debian mirror, as its sources name it.
  local mirror
  mirror=$( { sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null
              sed -n 's/^deb  *\([^ ]*\) .*/\1/p' /etc/apt/sources.list 2>/dev/null; } |
            tr ' ' '\n' | grep -E '/debian/?$' | head -n1 || true)
  printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: %s\n' "${mirror:-http://deb.debian.org/debian}" \
    "$next" /usr/share/keyrings/debian-archive-keyring.gpg >"$state/sources/next.sources"
  local apt_private=(-o "Dir::Etc::sourcelist=/dev/null" -o "Dir::Etc::sourceparts=$state/sources"
                     -o "Dir::State::Lists=$state/lists" -o "Dir::Cache=$state/cache")
  apt-get "${apt_private[@]}" update -qq >/dev/null
  (cd "$dir" && apt-get "${apt_private[@]}" source -qq "$package" >/dev/null 2>&1)
}

build_openssl() {
  [ -f "$deps/openssl/lib/libssl.a" ] && [ -f "$deps/openssl/lib/libcrypto.a" ] && return 0
  local work="$deps/openssl-src" tree
  mkdir -p "$work"
  tree=$(find "$work" -maxdepth 1 -mindepth 1 -type d -name 'openssl-*' | head -n1)
  if [ -z "$tree" ]; then
    log "fetching the openssl source package"
    fetch_source openssl "$work"
    tree=$(find "$work" -maxdepth 1 -mindepth 1 -type d -name 'openssl-*' | head -n1)
  fi
  log "compiling OpenSSL for Windows"
  # The two libraries only, static, without the parts a TLS client never uses.
  if ! (cd "$tree" &&
    ./Configure mingw64 no-shared no-tests no-module no-engine no-dso no-legacy no-ui-console \
      --cross-compile-prefix="$triplet-" CC=gcc-posix --prefix="$deps/openssl" --libdir=lib &&
    make -j2 build_libs && make install_dev) >"$work/build.log" 2>&1; then
    tail -n 20 "$work/build.log" >&2
    return 1
  fi
}

build_nats() {
  [ -f "$deps/nats/lib/libnats_static.a" ] && [ -f "$deps/nats/include/nats/nats.h" ] && return 0
  local work="$deps/nats-src" tree
  mkdir -p "$work"
  tree=$(find "$work" -maxdepth 1 -mindepth 1 -type d -name 'nats.c-*' | head -n1)
  if [ -z "$tree" ]; then
    log "fetching the nats.c source package"
    fetch_source nats.c "$work"
    tree=$(find "$work" -maxdepth 1 -mindepth 1 -type d -name 'nats.c-*' | head -n1)
  fi
  log "compiling the NATS C client for Windows"
  local ssl="$deps/openssl"
  # FindOpenSSL looks for mingw's libraries under the names LIB_EAY and SSL_EAY.
  cmake -S "$tree" -B "$deps/nats-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps/nats" \
    -DNATS_BUILD_WITH_TLS=ON -DNATS_BUILD_STREAMING=OFF -DNATS_BUILD_EXAMPLES=OFF \
    -DNATS_BUILD_LIB_SHARED=OFF -DBUILD_TESTING=OFF \
    -DOPENSSL_INCLUDE_DIR="$ssl/include" -DLIB_EAY="$ssl/lib/libcrypto.a" -DSSL_EAY="$ssl/lib/libssl.a" \
    -DOPENSSL_CRYPTO_LIBRARY="$ssl/lib/libcrypto.a" -DOPENSSL_SSL_LIBRARY="$ssl/lib/libssl.a" >/dev/null
  if ! cmake --build "$deps/nats-build" -j2 >"$work/build.log" 2>&1; then
    tail -n 20 "$work/build.log" >&2
    return 1
  fi
  cmake --install "$deps/nats-build" >/dev/null
}

timed install_system_parts
timed link_headers
timed build_gtest
timed build_sqlite
timed build_openssl
timed build_nats
