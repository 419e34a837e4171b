#!/usr/bin/env bash
# Builds OpenSSL's static libraries for the mingw-w64 cross build from Debian's own source
# package, into a cache prefix outside the clone (default /var/cache/kestrin-deps/mingw). A second
# run with the same compiler, OpenSSL version and flags finds the stamp and does nothing.
#
# The source comes through a private deb-src list used for this one call; the machine's apt
# configuration is not changed.
set -euo pipefail
cd "$(dirname "$0")/.."

cache=${KESTRIN_DEPS_CACHE:-/var/cache/kestrin-deps}
prefix="$cache/openssl-mingw"
scripts/install-deps.sh windows openssl-src

flags="mingw64 no-shared no-tests no-module"
cc_version=$(x86_64-w64-mingw32-gcc-posix -dumpfullversion)

work="$cache/openssl-src"
apt_dir="$cache/apt"
mkdir -p "$work" "$apt_dir/lists/partial" "$apt_dir/sources.list.d"
echo "deb-src http://deb.debian.org/debian bookworm main" > "$apt_dir/sources.list.d/bookworm-src.list"
apt_opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
          -o "Dir::State::Lists=$apt_dir/lists" -o DPkg::Lock::Timeout=600)

# The version Debian would hand out now; fall back to what is already downloaded when offline.
version=$(cd "$work" && apt-get "${apt_opts[@]}" -qq update >/dev/null 2>&1 &&
          apt-cache "${apt_opts[@]}" showsrc openssl 2>/dev/null | awk '/^Version:/{print $2; exit}') || true
if [ -z "$version" ]; then
  version=$(ls "$work"/openssl_*.dsc 2>/dev/null | sed -E 's/.*openssl_(.*)\.dsc/\1/' | sort -V | tail -n 1)
fi
[ -n "$version" ] || { echo "openssl-mingw: cannot find Debian's openssl source" >&2; exit 1; }

stamp="$prefix/.stamp"
want="openssl=$version cc=$cc_version flags=$flags"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && [ -f "$prefix/lib/libssl.a" ]; then
  exit 0
fi

echo "openssl-mingw: building OpenSSL $version for mingw-w64 (a few minutes, once)" >&2
if [ ! -f "$work/openssl_${version#*:}.dsc" ]; then
  (cd "$work" && apt-get "${apt_opts[@]}" source --download-only -qq "openssl=$version" >/dev/null)
fi
build="$work/build"
rm -rf "$build"
mkdir -p "$build"
orig=$(ls "$work"/openssl_"${version%%-*}".orig.tar.gz 2>/dev/null || ls "$work"/openssl_*.orig.tar.gz | sort -V | tail -n 1)
tar -xzf "$orig" -C "$build" --strip-components=1
rm -rf "$prefix.tmp"
(cd "$build" &&
  ./Configure $flags --libdir=lib --cross-compile-prefix=x86_64-w64-mingw32- CC=gcc-posix CXX=g++-posix \
    --prefix="$prefix.tmp" --openssldir="$prefix.tmp/ssl" >/dev/null &&
  make -j"$(nproc)" build_libs >/dev/null &&
  make install_dev >/dev/null)
# Installed paths are baked into nothing we use, so the finished prefix can be moved into place.
mkdir -p "$prefix"
for keep in include lib; do rm -rf "${prefix:?}/$keep"; mv "$prefix.tmp/$keep" "$prefix/$keep"; done
rm -rf "$prefix.tmp" "$build"
echo "$want" > "$stamp"
