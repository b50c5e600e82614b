#!/usr/bin/env bash
# Installs the dependencies, builds with AddressSanitizer and UndefinedBehaviorSanitizer, runs
# every test, then fuzzes the request reader for a fixed time.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install_deps.sh

# The page first: the desktop app embeds the bundle it builds (packages from the lock file).
(cd app/ui && npm ci --no-audit --no-fund && npm run build)

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORB_SANITIZE=ON
ninja -C build/test
(cd build/test && ctest --output-on-failure -j "$(nproc)")
# The window test (ctest "window") runs under xvfb-run and dbus-run-session by itself and keeps
# its screenshot here.
echo "window screenshot: build/test/artifacts/window.png"

# The fuzzer needs clang; the rest of the tree is not built in this configuration.
CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORB_FUZZ=ON -DORB_TESTS=OFF
ninja -C build/fuzz request_reader_fuzz
corpus="$(mktemp -d)"
cp tests/fuzz_corpus/request_reader/* "$corpus"
build/fuzz/stitch-core/protocol/request_reader_fuzz -max_total_time=60 -max_len=4096 \
  -print_final_stats=1 "$corpus"
rm -rf "$corpus"
# The page's own suites: Vitest, then Debian's Chromium against the built bundle.
(cd app/ui && npm test && npm run test:browser)

echo "all tests passed"
