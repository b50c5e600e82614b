#!/usr/bin/env bash
# Installs the dependencies, builds the release configuration and runs the worker: it answers a
# capabilities request, then inspects a generated sample pair of JPEG and DNG fisheyes.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install_deps.sh

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORB_TESTS=OFF
ninja -C build/release gorvane make_sample_pair

request='{"action":"get_capabilities","protocol_version":3,"request_id":"6f1c3a52-8a4e-4c0e-9d55-3c1f0b7e2a10"}'
echo "gorvane: get_capabilities"
build/release/gorvane/gorvane --request-base64 "$(printf '%s' "$request" | base64 -w0)"

samples="build/release/samples"
mkdir -p "$samples"
build/release/stitch-core/testing/make_sample_pair "$samples" >/dev/null
for pair in "JPG JPG" "DNG DNG" "JPG DNG"; do
  set -- $pair
  up="$samples/DJI_0001_UP.$1"
  down="$samples/DJI_0001_DOWN.$2"
  request=$(printf '{"action":"inspect_pair","protocol_version":3,"request_id":"%s","up_path":"%s","down_path":"%s"}' \
    "6f1c3a52-8a4e-4c0e-9d55-3c1f0b7e2a11" "$up" "$down")
  echo "gorvane: inspect_pair $up $down"
  build/release/gorvane/gorvane --request-base64 "$(printf '%s' "$request" | base64 -w0)"
done

# The desktop app, with the worker copied beside it.
ninja -C build/release orbelune_stitcher
echo "Start the desktop app with: build/release/app/shell/orbelune_stitcher"
