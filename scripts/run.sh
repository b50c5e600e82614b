#!/usr/bin/env bash
# Installs the dependencies, builds the release configuration and runs the worker: it answers a
# capabilities request, inspects a generated sample pair of JPEG and DNG fisheyes, then stitches a
# generated pair into a preview and an 8192 x 4096 JPEG panorama.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install_deps.sh

# The page first: the desktop app built at the end embeds the bundle it writes.
(cd app/ui && npm ci --no-audit --no-fund && npm run build)

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORB_TESTS=OFF
ninja -C build/release gorvane make_sample_pair stitch_job_pair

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

# Stitch a generated pair: the synthetic scene seen by two 4000 x 4000 fisheye JPEGs (the DOWN
# lens a little off and darker, as a real pair can be), a 1024 x 512 preview and an 8192 x 4096
# JPEG export.
out="$PWD/build/release/stitched"
mkdir -p "$out"
build/release/bench/stitch_job_pair make "$out/SCENE_UP.jpg" "$out/SCENE_DOWN.jpg" 4000
# The settings both requests use, kept in one request file.
settings="$(tr -d '\n' < scripts/stitch_settings.json)"
request=$(printf '{"action":"render_preview","protocol_version":3,"request_id":"%s","job_id":"%s","up_path":"%s","down_path":"%s","destination":"%s","settings":%s,"defer_display_render":false}' \
  "6f1c3a52-8a4e-4c0e-9d55-3c1f0b7e2a12" "6f1c3a52-8a4e-4c0e-9d55-3c1f0b7e2a13" \
  "$out/SCENE_UP.jpg" "$out/SCENE_DOWN.jpg" "$out/preview.jpg" "$settings")
echo "gorvane: render_preview"
build/release/gorvane/gorvane --request-base64 "$(printf '%s' "$request" | base64 -w0)"
request=$(printf '{"action":"start_export","protocol_version":3,"request_id":"%s","job_id":"%s","up_path":"%s","down_path":"%s","settings":%s,"export":{"destination":"%s","format":"jpg","jpegQuality":92,"embedMetadata":true,"tiffProfile":"prophoto"}}' \
  "6f1c3a52-8a4e-4c0e-9d55-3c1f0b7e2a14" "6f1c3a52-8a4e-4c0e-9d55-3c1f0b7e2a15" \
  "$out/SCENE_UP.jpg" "$out/SCENE_DOWN.jpg" "$settings" "$out/panorama.jpg")
echo "gorvane: start_export"
build/release/gorvane/gorvane --request-base64 "$(printf '%s' "$request" | base64 -w0)"
echo
echo "Sources:  $out/SCENE_UP.jpg $out/SCENE_DOWN.jpg"
echo "Preview:  $out/preview.jpg (1024 x 512)"
echo "Panorama: $out/panorama.jpg (8192 x 4096, equirectangular, with panorama XMP)"

# The desktop app, with the worker copied beside it.
ninja -C build/release orbelune_stitcher
echo "Start the desktop app with: build/release/app/shell/orbelune_stitcher"
