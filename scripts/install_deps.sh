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
  clang-16 libclang-rt-16-dev
