// A fake desktop app for the built page in Chromium, injected before the page's code as the app
// injects its own bridge. The page sees the same window.__ORB_HOST__ members as in the app; a test
// steers the fake through window.__fake (answers, held commands, events) and reads window.__calls.

export const UP = '/photos/DJI_0001_UP.JPG';
export const DOWN = '/photos/DJI_0001_DOWN.JPG';
export const PAIR_ID = '6f1c7a52-8d1e-4c55-9a43-1f6f9f1e2b10';

// Runs inside the page; everything it needs comes in `options`.
function installFake(options) {
  const calls = [];
  const held = {};
  const listeners = {};
  const previews = [...options.previews];
  // Commands whose first run fails with the given text, as a worker that fails once.
  const failOnce = { ...options.failOnce };
  let lastPreview = previews[previews.length - 1];

  const source = (path, role, extra) => ({ path, role, format: 'jpeg', width: 4000, height: 4000,
    bitDepth: 8, camera: null, rawCapable: false, iso: 100, baselineExposureEv: null, ...extra });

  const handlers = {
    get_capabilities: () => ({ gpuBackend: 'vulkan', rawSupport: true,
      outputFormats: ['jpg', 'png', 'tiff', 'dng'], maxOutputWidth: 16384 }),
    'plugin:dialog|open': () => options.chosen,
    'plugin:dialog|save': () => '/exports/DJI_0001.jpg',
    inspect_pair: (a) => ({ pairId: options.pairId,
      up: source(a.upPath, 'up', options.upExtra), down: source(a.downPath, 'down', options.downExtra),
      warnings: options.warnings, recommendedWidth: 7680, dngEligible: false,
      suggestedSphere: null }),
    render_preview: () => {
      lastPreview = previews.length ? previews.shift() : lastPreview;
      return { path: lastPreview, width: 1024, height: 512, usedGpu: true, appliedDownYaw: 0,
        appliedDownRoll: 180, appliedBaseExposureEv: 0.3, renderProfileId: 'dji-avata360-natural-v1',
        suggestedColor: { version: 2, exposureEv: 0.2, brightness: 4, contrast: 6, highlights: -10,
          shadows: 8, saturation: 5, vibrance: 7, warmth: 3, tint: 0, clarity: 0, sharpening: 0,
          noiseReduction: 0 } };
    },
    start_export: () => ({ jobId: 'job-1' }),
    cancel_job: () => null,
    reveal_in_folder: () => null,
    open_orbelune_products: () => null,
    open_orbelune_design: () => null,
    open_support_email: () => null,
  };

  window.__calls = calls;
  window.__fake = {
    handlers,
    // Commands named here wait until the test releases them.
    holding: new Set(),
    hold(command) { this.holding.add(command); },
    release(command, value, ok = true) {
      this.holding.delete(command);
      for (const pending of held[command] ?? []) (ok ? pending.resolve : pending.reject)(value);
      held[command] = [];
    },
    emit(event, payload) {
      for (const handler of listeners[event] ?? []) handler(payload);
    },
    count(command) { return calls.filter((c) => c.command === command).length; },
  };

  window.__ORB_HOST__ = Object.freeze({
    desktop: true,
    invoke(command, args = {}) {
      calls.push({ command, args: JSON.parse(JSON.stringify(args)), at: performance.now() });
      if (command in failOnce) {
        const failure = failOnce[command];
        delete failOnce[command];
        return Promise.reject(failure);
      }
      if (window.__fake.holding.has(command)) {
        return new Promise((resolve, reject) => { (held[command] ??= []).push({ resolve, reject }); });
      }
      const handler = handlers[command];
      if (!handler) return Promise.reject(`Command ${command} not allowed by ACL`);
      try {
        return Promise.resolve(handler(args));
      } catch (failure) {
        return Promise.reject(failure);
      }
    },
    listen(event, handler) {
      (listeners[event] ??= []).push(handler);
      return Promise.resolve(() => {
        listeners[event] = listeners[event].filter((h) => h !== handler);
      });
    },
    convertFileSrc(path) { return options.assetBase + path; },
  });
}

// The script text to inject. `assetBase` stands in for the asset protocol: preview paths are
// appended to it.
export function fakeHostScript({ assetBase, previews, chosen = [DOWN, UP], pairId = PAIR_ID,
  warnings = [], upExtra = {}, downExtra = {}, failOnce = {} }) {
  const options = { assetBase, previews, chosen, pairId, warnings, upExtra, downExtra, failOnce };
  return `(${installFake.toString()})(${JSON.stringify(options)});`;
}

// A 1024 × 512 equirectangular test scene: sky over a horizon, ground below, a meridian grid.
export function scenePixels(width, height) {
  const pixels = new Uint8Array(width * height * 3);
  for (let y = 0; y < height; y += 1) {
    const v = y / height;
    for (let x = 0; x < width; x += 1) {
      let rgb;
      if (v < 0.5) {
        const t = v / 0.5;
        rgb = [70 + 110 * t, 130 + 80 * t, 200 + 40 * t];
      } else {
        const t = (v - 0.5) / 0.5;
        rgb = [120 - 50 * t, 110 - 40 * t, 80 - 30 * t];
      }
      const hill = 0.5 - 0.06 * Math.abs(Math.sin((x / width) * Math.PI * 5));
      if (v > hill && v < 0.5) rgb = [60, 96, 70];
      if (x % 64 === 0 || y % 64 === 0) rgb = rgb.map((c) => c * 0.8 + 40);
      pixels.set(rgb.map((c) => Math.max(0, Math.min(255, Math.round(c)))), (y * width + x) * 3);
    }
  }
  return pixels;
}
