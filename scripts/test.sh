#!/usr/bin/env bash
# Installs the dependencies, builds with AddressSanitizer and UndefinedBehaviorSanitizer, runs
# every test (the worker process test on a Release worker too), then fuzzes the request reader
# and the source readers for a fixed time each.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install_deps.sh

# The page first: the desktop app embeds the bundle it builds (packages from the lock file).
(cd app/ui && npm ci --no-audit --no-fund && npm run build)

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORB_SANITIZE=ON -DORB_WERROR=ON
ninja -C build/test
(cd build/test && ctest --output-on-failure -j "$(nproc)")
# The window test (ctest "window") runs under its own Xvfb and dbus-run-session and keeps
# its screenshot here.
echo "window screenshot: build/test/artifacts/window.png"

# The sanitizer's allocator does not run under data or address-space limits, so the worker
# process test runs its rows under real memory caps only against a worker built without it: the
# whole test once more on a Release worker, in a folder of its own. That tree (no app) is built
# whole with warnings as errors, so what only an optimised build warns about is seen too.
cmake -S . -B build/release-check -G Ninja -DCMAKE_BUILD_TYPE=Release -DORB_APP=OFF \
  -DORB_WERROR=ON
ninja -C build/release-check
(cd build/release-check && ctest -R '^worker_process$' --no-tests=error --output-on-failure)

# The fuzzer needs clang; the rest of the tree is not built in this configuration.
CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORB_FUZZ=ON -DORB_TESTS=OFF
ninja -C build/fuzz request_reader_fuzz
corpus="$(mktemp -d)"
cp tests/fuzz_corpus/request_reader/* "$corpus"
build/fuzz/stitch-core/protocol/request_reader_fuzz -max_total_time=60 -max_len=4096 \
  -print_final_stats=1 "$corpus"
rm -rf "$corpus"

# The source readers, on seeds the testing library writes now (no binary seeds are kept): the
# three targets run side by side for a fixed time each; any crash, hang or leak fails the run.
ninja -C build/fuzz image_header_fuzz gimbal_angles_fuzz source_probe_fuzz make_fuzz_seeds
fuzz_dir="$(mktemp -d)"
build/fuzz/stitch-core/testing/make_fuzz_seeds "$fuzz_dir/seeds"
pids=()
for target in metadata/image_header_fuzz dji_metadata/gimbal_angles_fuzz \
              image_io/source_probe_fuzz; do
  name="$(basename "$target")"
  mkdir "$fuzz_dir/$name"
  cp "$fuzz_dir/seeds"/* "$fuzz_dir/$name"
  TMPDIR="$fuzz_dir" "build/fuzz/stitch-core/$target" -max_total_time=60 -max_len=8192 \
    -timeout=10 -print_final_stats=1 -artifact_prefix="$fuzz_dir/$name-" "$fuzz_dir/$name" \
    >"$fuzz_dir/$name.log" 2>&1 &
  pids+=("$!:$name")
done
fuzz_failed=0
for entry in "${pids[@]}"; do
  if ! wait "${entry%%:*}"; then
    echo "fuzz target ${entry#*:} found a problem:"
    tail -n 60 "$fuzz_dir/${entry#*:}.log"
    fuzz_failed=1
  fi
done
rm -rf "$fuzz_dir"
[ "$fuzz_failed" -eq 0 ]

# The page's own suites: Vitest, then Debian's Chromium against the built bundle.
(cd app/ui && npm test && npm run test:browser)
# The page's main states at the window's size, as documentation; the product test (ctest
# "product") keeps the real window with a preview in build/test/artifacts/product-window.png.
(cd app/ui && node scripts/screenshots.mjs ../../build/screenshots)

echo "all tests passed"
