#!/usr/bin/env bash
# Installs the dependencies, builds the release configuration and runs the worker: it answers a
# capabilities request.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install_deps.sh

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORB_TESTS=OFF
ninja -C build/release gorvane

request='{"action":"get_capabilities","protocol_version":3,"request_id":"6f1c3a52-8a4e-4c0e-9d55-3c1f0b7e2a10"}'
echo "gorvane: get_capabilities"
build/release/gorvane/gorvane --request-base64 "$(printf '%s' "$request" | base64 -w0)"
