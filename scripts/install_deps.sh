#!/usr/bin/env bash
# Installs everything the build, the tests and the benchmarks need on Debian 12.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends \
  build-essential cmake ninja-build pkg-config python3 ca-certificates \
  libturbojpeg0-dev libraw-dev libpng-dev zlib1g-dev libtbb-dev \
  libgtest-dev liblcms2-dev locales \
  libimage-exiftool-perl libvips-tools libjpeg-turbo-progs libraw-bin \
  clang-16 libclang-rt-16-dev \
  libdeflate-dev libhwy-dev pngcheck libtiff-tools imagemagick \
  libvulkan-dev mesa-vulkan-drivers glslc vulkan-tools \
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth dbus dbus-x11 x11-utils xdotool fonts-dejavu-core \
  chromium
# The product test reads the window's page through the accessibility bus.
$SUDO apt-get install -y --no-install-recommends at-spi2-core libatspi2.0-dev

# The page builds with Node 20 and npm from the npm registry; Debian's own nodejs only where none
# is installed.
if ! command -v node >/dev/null 2>&1; then
  $SUDO apt-get install -y --no-install-recommends nodejs npm
fi
