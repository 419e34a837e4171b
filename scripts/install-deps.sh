#!/usr/bin/env bash
# Installs the Debian packages the builds need. Idempotent: installs only what is missing,
# runs `apt-get update` at most once, never upgrades unrelated packages.
#
#   scripts/install-deps.sh [native] [windows] [wine] [fuzz] [openssl-src] [image-src] [package]
#
# With no argument: native only.
set -euo pipefail

groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=(native)

pkgs=()
for g in "${groups[@]}"; do
  case "$g" in
    native)  pkgs+=(build-essential cmake ninja-build ccache pkg-config
                    libboost1.81-dev libssl-dev libspdlog-dev libfmt-dev libstb-dev libspng-dev libjpeg62-turbo-dev
                    googletest libgtest-dev libgmock-dev libbenchmark-dev) ;;
    windows) pkgs+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
                    cmake ninja-build ccache libboost1.81-dev libspdlog-dev libfmt-dev libstb-dev googletest) ;;
    openssl-src) pkgs+=(perl make tar gzip) ;;
    image-src) pkgs+=(dpkg-dev make nasm cmake ninja-build) ;;
    wine)    pkgs+=(wine wine64 xvfb x11-utils imagemagick fonts-wqy-microhei) ;;
    fuzz)    pkgs+=(clang libclang-rt-14-dev) ;;
    package) pkgs+=(nsis) ;;
    *) echo "install-deps: unknown group '$g'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${pkgs[@]}"; do
  # dpkg-query prints "install ok installed" only for a fully installed package.
  if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != "install ok installed" ]; then
    missing+=("$p")
  fi
done
# De-duplicate while keeping order.
if [ ${#missing[@]} -gt 0 ]; then
  mapfile -t missing < <(printf '%s\n' "${missing[@]}" | awk '!seen[$0]++')
fi

[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}" >&2
$SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
$SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends --no-upgrade "${missing[@]}" >/dev/null
