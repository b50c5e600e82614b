// A stand-in for the object the desktop app injects as window.__ORB_HOST__ (see app/BRIDGE.md),
// shared by the unit suite (happy-dom), the Chromium suites and the screenshot script. It records
// every command, answers from per-command handlers, can hold a command until the test releases
// it, fail a command's first run, refuse a subscription, and deliver events.

export const UP = '/photos/DJI_0001_UP.JPG';
export const DOWN = '/photos/DJI_0001_DOWN.JPG';
export const PAIR_ID = '6f1c7a52-8d1e-4c55-9a43-1f6f9f1e2b10';

// The data the built-in answers are made of; every field may be replaced.
//   chosen      what the open dialog answers
//   previews    preview paths, one per render_preview; the last one repeats
//   assetBase   prefix of preview addresses (the asset protocol's stand-in); none: an encoded path
//   failOnce    {command: failure} the command's first run rejects with
function withDefaults(options) {
  return {
    chosen: [DOWN, UP], pairId: PAIR_ID, previews: ['/cache/previews/p.jpg'], assetBase: null,
    warnings: [], upExtra: {}, downExtra: {}, pairExtra: {}, previewExtra: {}, failOnce: {},
    ...options,
  };
}

// Self-contained on purpose: the Chromium suites run it inside the page from its source text, so
// it may use nothing from outside its own body.
function createFakeHost(options) {
  const calls = [];
  const listeners = {};
  const held = {};
  const previews = [...options.previews];
  let lastPreview = previews[previews.length - 1];
  const failOnce = { ...options.failOnce };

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
      suggestedSphere: null, ...options.pairExtra }),
    render_preview: () => {
      lastPreview = previews.length ? previews.shift() : lastPreview;
      return { path: lastPreview, width: 1024, height: 512, usedGpu: true, appliedDownYaw: 0,
        appliedDownRoll: 180, appliedBaseExposureEv: 0.3, renderProfileId: 'dji-avata360-natural-v1',
        suggestedColor: { version: 2, exposureEv: 0.2, brightness: 4, contrast: 6, highlights: -10,
          shadows: 8, saturation: 5, vibrance: 7, warmth: 3, tint: 0, clarity: 0, sharpening: 0,
          noiseReduction: 0 }, ...options.previewExtra };
    },
    start_export: () => ({ jobId: 'job-1' }),
    cancel_job: () => null,
    reveal_in_folder: () => null,
    open_orbelune_products: () => null,
    open_orbelune_design: () => null,
    open_support_email: () => null,
  };

  function deferred() {
    let resolve;
    let reject;
    const promise = new Promise((ok, fail) => {
      resolve = ok;
      reject = fail;
    });
    return { promise, resolve, reject };
  }

  const host = {
    desktop: true,
    calls,
    listeners,
    held,
    handlers,
    // Events whose subscription is refused, with the refusal.
    failListen: {},
    // Commands named here (or whose handler is 'hold') wait until the test releases them.
    holding: new Set(),
    listenOrder: [],
    stopped: [],

    invoke(command, args = {}) {
      calls.push({ command, args: JSON.parse(JSON.stringify(args)), at: performance.now() });
      if (command in failOnce) {
        const failure = failOnce[command];
        delete failOnce[command];
        return Promise.reject(failure);
      }
      const handler = handlers[command];
      if (handler === 'hold' || host.holding.has(command)) {
        const pending = deferred();
        (held[command] ??= []).push(pending);
        return pending.promise;
      }
      if (!handler) return Promise.reject(`Command ${command} not allowed by ACL`);
      try {
        return Promise.resolve(handler(args));
      } catch (failure) {
        return Promise.reject(failure);
      }
    },

    listen(event, handler) {
      host.listenOrder.push(event);
      if (host.failListen[event]) return Promise.reject(host.failListen[event]);
      (listeners[event] ??= []).push(handler);
      return Promise.resolve(() => {
        host.stopped.push(event);
        listeners[event] = listeners[event].filter((h) => h !== handler);
      });
    },

    convertFileSrc(path) {
      return options.assetBase === null
        ? `http://asset.localhost/${encodeURIComponent(path)}` : options.assetBase + path;
    },

    emit(event, payload) {
      for (const handler of listeners[event] ?? []) handler(payload);
    },

    hold(command) {
      host.holding.add(command);
    },

    // Answers every held call of the command; later calls run again.
    release(command, value, ok = true) {
      host.holding.delete(command);
      for (const pending of held[command] ?? []) (ok ? pending.resolve : pending.reject)(value);
      held[command] = [];
    },

    commands(name) {
      return calls.filter((call) => call.command === name);
    },

    count(name) {
      return host.commands(name).length;
    },
  };
  return host;
}

// For the unit suite: the fake itself becomes window.__ORB_HOST__; `handlers` replace the
// built-in answers ('hold' holds every call of that command).
export function installFakeHost(handlers = {}, options = {}) {
  const host = createFakeHost(withDefaults(options));
  Object.assign(host.handlers, handlers);
  window.__ORB_HOST__ = host;
  return host;
}

export function removeFakeHost() {
  delete window.__ORB_HOST__;
}

// For the Chromium suites: script text to inject before the page's code, as the app injects its
// bridge. The page sees only the bridge's frozen members; a test steers the fake through
// window.__fake and reads window.__calls.
export function fakeHostScript(options = {}) {
  return `(() => {
    const host = (${createFakeHost.toString()})(${JSON.stringify(withDefaults(options))});
    window.__fake = host;
    window.__calls = host.calls;
    window.__ORB_HOST__ = Object.freeze({ desktop: true, invoke: host.invoke,
      listen: host.listen, convertFileSrc: host.convertFileSrc });
  })();`;
}
