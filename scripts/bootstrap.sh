#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with. Safe to run again:
# it only calls apt-get when something is missing, and never pins versions.
# Usage: scripts/bootstrap.sh [--cross] [--sources]
#   --cross also adds the arm64 and armhf architectures with their cross compilers, the libraries
#   the project links for each, and qemu-user to run what they build.
#   --sources also unpacks Debian's source packages of the C++ libraries that Debian builds only
#   against libstdc++ (cpp-httplib, Google Benchmark) into build/deb-src/, for the libcxx preset to
#   build with libc++; it adds deb-src entries for the Debian suites already configured if needed.
set -euo pipefail

cross=0
sources=0
for arg in "$@"; do
  case "$arg" in
    --cross) cross=1 ;;
    --sources) sources=1 ;;
    *) echo "usage: scripts/bootstrap.sh [--cross] [--sources]" >&2; exit 2 ;;
  esac
done

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev clang-format clang-tidy
  libluajit-5.1-dev rapidjson-dev libcurl4-openssl-dev libzip-dev zipcmp zipmerge ziptool
  libstb-dev zlib1g-dev libzstd-dev libssl-dev libsodium-dev openjdk-17-jdk-headless nginx-light varnish
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  fonts-dejavu-core fonts-droid-fallback libsdl2-dev xvfb xauth xdotool
  curl zip unzip hyperfine libc++-dev libc++abi-dev
  libsqlite3-dev chromium
)
# What the cross builds link, for each foreign architecture (rapidjson is headers for all).
cross_arches=(arm64 armhf)
cross_libs=(
  libc6-dev libstdc++-12-dev libluajit-5.1-dev libcurl4-openssl-dev libzip-dev libsodium-dev zlib1g-dev
  libssl-dev libstb-dev libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  openjdk-17-jdk-headless libsdl2-dev libsqlite3-dev libzstd-dev
)
# What the libcxx preset builds from source, and dpkg-source to unpack it.
source_packages=(cpp-httplib benchmark)
[ "$sources" = 1 ] && packages+=(dpkg-dev)
if [ "$cross" = 1 ]; then
  packages+=(qemu-user crossbuild-essential-arm64 crossbuild-essential-armhf)
  for a in "${cross_arches[@]}"; do
    for p in "${cross_libs[@]}"; do packages+=("$p:$a"); done
  done
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# The package manager's output stays in a log, shown only when it fails.
log="$(mktemp)"
trap 'rm -f "$log"' EXIT

if [ ${#missing[@]} -eq 0 ]; then
  echo "bootstrap: all packages present"
else
  echo "bootstrap: installing ${missing[*]}"
  if [ "$cross" = 1 ]; then
    # apt-get update below reads the new architectures' package lists.
    for a in "${cross_arches[@]}"; do
      dpkg --print-foreign-architectures | grep -qx "$a" || $SUDO dpkg --add-architecture "$a"
    done
  fi
  if ! { $SUDO apt-get update -qq && $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"; } \
      >"$log" 2>&1; then
    echo "bootstrap: installing failed; the package manager said:" >&2
    cat "$log" >&2
    exit 1
  fi
  echo "bootstrap: installed"
fi

if [ "$sources" = 1 ]; then
  dest="$(cd "$(dirname "$0")/.." && pwd)/build/deb-src"
  wanted=()
  for p in "${source_packages[@]}"; do
    compgen -G "$dest/$p-[0-9]*/debian" >/dev/null || wanted+=("$p")
  done
  if [ ${#wanted[@]} -eq 0 ]; then
    echo "bootstrap: sources present"
    exit 0
  fi
  if ! apt-get source --print-uris -qq "${wanted[@]}" >/dev/null 2>&1; then
    # Source entries for the same Debian suites the machine installs from, in a file of our own.
    list=/etc/apt/sources.list.d/exshell-deb-src
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $SUDO tee "$list.sources" >/dev/null
    elif [ -f /etc/apt/sources.list ]; then
      sed -n 's/^deb /deb-src /p' /etc/apt/sources.list | $SUDO tee "$list.list" >/dev/null
    fi
    if ! $SUDO apt-get update -qq >"$log" 2>&1; then
      echo "bootstrap: reading the source lists failed; the package manager said:" >&2
      cat "$log" >&2
      exit 1
    fi
  fi
  echo "bootstrap: unpacking the sources of ${wanted[*]}"
  mkdir -p "$dest"
  if ! (cd "$dest" && apt-get source -qq "${wanted[@]}") >"$log" 2>&1; then
    echo "bootstrap: fetching the sources failed; the package manager said:" >&2
    cat "$log" >&2
    exit 1
  fi
  echo "bootstrap: sources unpacked"
fi
