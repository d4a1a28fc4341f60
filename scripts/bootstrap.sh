#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with. Safe to run again:
# it only calls apt-get when something is missing, and never pins versions.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev clang-format clang-tidy
  libluajit-5.1-dev rapidjson-dev libcurl4-openssl-dev libzip-dev zipcmp zipmerge ziptool
  libstb-dev zlib1g-dev libzstd-dev libssl-dev libsodium-dev openjdk-17-jdk-headless nginx-light varnish
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  fonts-dejavu-core fonts-droid-fallback libsdl2-dev xvfb xauth xdotool
  curl zip unzip hyperfine
  libsqlite3-dev chromium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "bootstrap: all packages present"
  exit 0
fi

echo "bootstrap: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# The package manager's output stays in a log, shown only when it fails.
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
if ! { $SUDO apt-get update -qq && $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"; } \
    >"$log" 2>&1; then
  echo "bootstrap: installing failed; the package manager said:" >&2
  cat "$log" >&2
  exit 1
fi
echo "bootstrap: installed"
