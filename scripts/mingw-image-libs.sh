#!/usr/bin/env bash
# Builds zlib, libspng and libjpeg-turbo as static libraries for the mingw-w64 cross build from
# Debian's source packages (Debian's patches applied), into one cache prefix outside the clone
# (default /var/cache/kestrin-deps/image-mingw). A second run with the same compiler and source
# versions finds the stamp and does nothing.
#
# The sources come through a private deb-src list used for these calls; the machine's apt
# configuration is not changed.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."

cache=${KESTRIN_DEPS_CACHE:-/var/cache/kestrin-deps}
prefix="$cache/image-mingw"
scripts/install-deps.sh windows image-src

cc_version=$(x86_64-w64-mingw32-gcc-posix -dumpfullversion)
work="$cache/image-src"
apt_dir="$cache/apt-image"
mkdir -p "$work" "$apt_dir/lists/partial" "$apt_dir/sources.list.d"
cat > "$apt_dir/sources.list.d/bookworm-src.list" <<'EOF'
deb-src http://deb.debian.org/debian bookworm main
deb-src http://deb.debian.org/debian bookworm-updates main
deb-src http://deb.debian.org/debian-security bookworm-security main
EOF
apt_opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
          -o "Dir::State::Lists=$apt_dir/lists" -o DPkg::Lock::Timeout=600)
packages=(zlib libspng libjpeg-turbo)

# The newest version Debian hands out whose files can be fetched (a mirror may list a version it
# does not serve); offline, the newest one already downloaded.
(cd "$work" && apt-get "${apt_opts[@]}" -qq update >/dev/null 2>&1) || true
declare -A version
for p in "${packages[@]}"; do
  for v in $(apt-cache "${apt_opts[@]}" showsrc "$p" 2>/dev/null | awk '/^Version:/{print $2}' | sort -Vr) \
           $(ls "$work/$p"_*.dsc 2>/dev/null | sed -E "s/.*${p}_(.*)\.dsc/\1/" | sort -Vr); do
    if [ -f "$work/${p}_${v#*:}.dsc" ] ||
       (cd "$work" && apt-get "${apt_opts[@]}" source --download-only -qq "$p=$v" >/dev/null 2>&1); then
      version[$p]=$v
      break
    fi
  done
  [ -n "${version[$p]:-}" ] || { echo "mingw-image-libs: cannot fetch Debian's $p source" >&2; exit 1; }
done

stamp="$prefix/.stamp"
want="cc=$cc_version"
for p in "${packages[@]}"; do want+=" $p=${version[$p]}"; done
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && [ -f "$prefix/lib/libspng.a" ] &&
   [ -f "$prefix/lib/libjpeg.a" ] && [ -f "$prefix/lib/libz.a" ]; then
  exit 0
fi

echo "mingw-image-libs: building ${want#cc=* } for mingw-w64 (a minute, once)" >&2
# Unpacks the source package $1 with Debian's patches applied; prints its folder.
unpack() {
  local p=$1 v=${version[$1]} upstream
  upstream=${v#*:}
  rm -rf "$work/build-$p"
  dpkg-source --no-check -x "$work/${p}_${upstream}.dsc" "$work/build-$p" >/dev/null
  echo "$work/build-$p"
}

rm -rf "$prefix.tmp"
mkdir -p "$prefix.tmp/include" "$prefix.tmp/lib"
toolchain="$PWD/cmake/mingw-w64-x86_64.cmake"
cross=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release -DKESTRIN_DEPS_CACHE="$prefix.tmp"
       -DCMAKE_INSTALL_PREFIX="$prefix.tmp" -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_PREFIX_PATH="$prefix.tmp")

src=$(unpack zlib)
(cd "$src" && CHOST=x86_64-w64-mingw32 CC=x86_64-w64-mingw32-gcc-posix AR=x86_64-w64-mingw32-ar \
   RANLIB=x86_64-w64-mingw32-ranlib ./configure --static >/dev/null && make -s libz.a >/dev/null)
cp "$src/zlib.h" "$src/zconf.h" "$prefix.tmp/include/"
cp "$src/libz.a" "$prefix.tmp/lib/"

# libspng is one C file; its CMake project cannot build the static library alone.
src=$(unpack libspng)
x86_64-w64-mingw32-gcc-posix -O2 -DSPNG_STATIC -I"$prefix.tmp/include" -c "$src/spng/spng.c" -o "$src/spng.o"
x86_64-w64-mingw32-ar rcs "$prefix.tmp/lib/libspng.a" "$src/spng.o"
cp "$src/spng/spng.h" "$prefix.tmp/include/"

src=$(unpack libjpeg-turbo)
cmake -S "$src" -B "$src/out" "${cross[@]}" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF \
  -DWITH_JAVA=OFF -DREQUIRE_SIMD=ON -Wno-dev >/dev/null
cmake --build "$src/out" --target jpeg-static >/dev/null
cp "$src/out/libjpeg.a" "$prefix.tmp/lib/"
cp "$src/out/jconfig.h" "$src/jpeglib.h" "$src/jmorecfg.h" "$src/jerror.h" "$prefix.tmp/include/"

# Installed paths are baked into nothing we use, so the finished prefix can be moved into place.
mkdir -p "$prefix"
for keep in include lib; do rm -rf "${prefix:?}/$keep"; mv "$prefix.tmp/$keep" "$prefix/$keep"; done
rm -rf "$prefix.tmp"
for p in "${packages[@]}"; do rm -rf "$work/build-$p"; done
echo "$want" > "$stamp"
