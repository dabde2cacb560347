#!/usr/bin/env bash
# Brings a fresh Debian 12 machine to the state the build and the tests need.
# Idempotent: every step checks first, so a machine that has it all takes seconds.
set -euo pipefail

DEPS_PREFIX=${VISTREL_DEPS_PREFIX:-/opt/vistrel-deps}
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive

NATIVE_PKGS=(
  cmake make ninja-build g++ pkg-config git ca-certificates dpkg-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  zlib1g-dev libsnappy-dev libgcrypt20-dev rapidjson-dev libmsgpack-cxx-dev libssl-dev libcurl4-openssl-dev
  clang-14 libclang-rt-14-dev lld-14
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix binutils-mingw-w64-i686 binutils-mingw-w64-x86-64
  libz-mingw-w64-dev libgcrypt-mingw-w64-dev
  wine wine64 qemu-user-static
  procps psmisc ccache
  nsis  # makensis: the setup-program check of the 32-bit library (tools/check-win32.sh)
  python3 openssl
)
I386_PKGS=(wine32:i386 wine32-preloader:i386)

missing() {
  local out=() p
  for p in "$@"; do
    dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed || out+=("$p")
  done
  echo "${out[@]:-}"
}

apt_updated=0
apt_update() { if [ $apt_updated = 0 ]; then $SUDO apt-get update -qq; apt_updated=1; fi; }

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
  apt_updated=0
fi

todo=$(missing "${NATIVE_PKGS[@]}" "${I386_PKGS[@]}")
if [ -n "$todo" ]; then
  echo "install-deps: apt-get install $todo"
  apt_update
  # shellcheck disable=SC2086
  $SUDO apt-get install -y -qq --no-install-recommends $todo >/dev/null
fi

# qemu runs the 32-bit smoke test; the kernel has no 32-bit support of its own.
if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
  $SUDO mount binfmt_misc -t binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null || true
fi
if [ -e /proc/sys/fs/binfmt_misc/register ] && [ ! -e /proc/sys/fs/binfmt_misc/qemu-i386 ]; then
  printf '%s' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386-static:F' \
    | $SUDO tee /proc/sys/fs/binfmt_misc/register >/dev/null 2>&1 || echo "install-deps: could not register qemu-i386 (32-bit smoke test will be skipped)"
fi

# GoogleTest and Snappy for the two Windows targets, built from Debian's sources.
build_for_triples() {
  local name=$1 src=$2; shift 2
  local triple
  for triple in x86_64-w64-mingw32 i686-w64-mingw32; do
    local prefix=$DEPS_PREFIX/$triple
    [ -e "$prefix/.$name.done" ] && continue
    echo "install-deps: building $name for $triple"
    local bdir; bdir=$(mktemp -d)
    cmake -S "$src" -B "$bdir" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR="${triple%%-*}" \
      -DCMAKE_C_COMPILER="$triple-gcc-posix" -DCMAKE_CXX_COMPILER="$triple-g++-posix" \
      -DCMAKE_RC_COMPILER="$triple-windres" \
      -DCMAKE_FIND_ROOT_PATH="/usr/$triple" \
      -DCMAKE_INSTALL_PREFIX="$prefix" "$@" >"$bdir.log" 2>&1 || { cat "$bdir.log"; exit 1; }
    cmake --build "$bdir" -j1 >>"$bdir.log" 2>&1 || { tail -50 "$bdir.log"; exit 1; }
    $SUDO cmake --install "$bdir" >>"$bdir.log" 2>&1 || { tail -50 "$bdir.log"; exit 1; }
    $SUDO touch "$prefix/.$name.done"
    rm -rf "$bdir" "$bdir.log"
  done
}

build_for_triples googletest /usr/src/googletest -Dgtest_disable_pthreads=OFF -DBUILD_GMOCK=ON

need_snappy=0
for triple in x86_64-w64-mingw32 i686-w64-mingw32; do
  [ -e "$DEPS_PREFIX/$triple/.snappy.done" ] || need_snappy=1
done
if [ $need_snappy = 1 ]; then
  # A deb-src entry mirroring the machine's own Debian sources; no host is named here.
  if ! grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -e "$f" ] || continue
      sed -e 's/^Types: deb$/Types: deb-src/' "$f" | $SUDO tee "/etc/apt/sources.list.d/vistrel-src-$(basename "$f")" >/dev/null
    done
    if [ -s /etc/apt/sources.list ]; then
      grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | $SUDO tee /etc/apt/sources.list.d/vistrel-src.list >/dev/null || true
    fi
    apt_updated=0
  fi
  apt_update
  work=$(mktemp -d)
  (cd "$work" && apt-get source -qq snappy >/dev/null 2>&1)
  src=$(find "$work" -maxdepth 1 -mindepth 1 -type d -name 'snappy-*' | head -1)
  [ -n "$src" ] || { echo "install-deps: apt-get source snappy failed"; exit 1; }
  build_for_triples snappy "$src" -DSNAPPY_BUILD_TESTS=OFF -DSNAPPY_BUILD_BENCHMARKS=OFF -DBUILD_SHARED_LIBS=OFF
  rm -rf "$work"
fi
echo "install-deps: ready"
