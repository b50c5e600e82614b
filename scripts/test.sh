#!/usr/bin/env bash
# Installs the dependencies, builds with AddressSanitizer and UndefinedBehaviorSanitizer, runs
# every test, then fuzzes the request reader for a fixed time.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install_deps.sh

# The page first, so the app built below embeds it; the product test (ctest "product") drives
# that app with the real worker under xvfb-run and keeps its window in build/test/artifacts.
(cd app/ui && npm ci --no-audit --no-fund && npm run build)

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORB_SANITIZE=ON
ninja -C build/test
(cd build/test && ctest --output-on-failure -j "$(nproc)")

# The fuzzer needs clang; the rest of the tree is not built in this configuration.
CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORB_FUZZ=ON -DORB_TESTS=OFF
ninja -C build/fuzz request_reader_fuzz
corpus="$(mktemp -d)"
cp tests/fuzz_corpus/request_reader/* "$corpus"
build/fuzz/stitch-core/protocol/request_reader_fuzz -max_total_time=60 -max_len=4096 \
  -print_final_stats=1 "$corpus"
rm -rf "$corpus"
# The page: packages from the lock file, the bundle the app embeds, then its test suites.
(cd app/ui && npm ci --no-audit --no-fund && npm run build && npm test && npm run test:browser)
# The page's main states at the window's size, as documentation.
(cd app/ui && node scripts/screenshots.mjs ../../build/screenshots)

echo "all tests passed"
