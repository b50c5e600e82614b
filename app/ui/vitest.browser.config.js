import { defineConfig } from 'vitest/config';

// The Chromium suites: they build what they load, start their own loopback servers and drive
// Debian's Chromium, one file after another.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['tests/browser/**/*.test.js'],
    // A table of sixteen loads takes well over a minute on a busy or a two-core machine.
    testTimeout: 240000,
    hookTimeout: 120000,
    fileParallelism: false,
  },
});
