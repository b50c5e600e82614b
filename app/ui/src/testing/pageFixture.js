// The page as the unit suites meet it: App mounted in happy-dom on a page made here, behind the
// shared fake desktop app, with fake timers and animation frames. `host` and `wrapper` follow the
// latest mount.
import { afterEach, beforeEach, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import App from '../App.vue';
import { createPage } from '../page/page.js';
import { neutralColor } from '../stitcher.js';
import { DOWN, UP, installFakeHost, removeFakeHost } from './fakeHost.js';

export { DOWN, UP };

let pairCounter = 0;

export function pairReply({ upPath, downPath }, extra = {}) {
  pairCounter += 1;
  return {
    pairId: `pair-${pairCounter}`,
    up: { path: upPath, role: 'up', format: 'jpeg', width: 4000, height: 4000, bitDepth: 8,
      camera: null, rawCapable: false, iso: 100, baselineExposureEv: null },
    down: { path: downPath, role: 'down', format: 'jpeg', width: 4000, height: 4000, bitDepth: 8,
      camera: null, rawCapable: false, iso: null, baselineExposureEv: null },
    warnings: [],
    recommendedWidth: 7680,
    dngEligible: false,
    suggestedSphere: { yawDegrees: 12, pitchDegrees: -3, rollDegrees: 1 },
    ...extra,
  };
}

export function previewReply(extra = {}) {
  return {
    path: '/cache/previews/p.jpg', width: 1024, height: 512, usedGpu: true, appliedDownYaw: 0,
    appliedDownRoll: 180, appliedBaseExposureEv: 0.3, renderProfileId: 'dji-avata360-natural-v1',
    suggestedColor: { ...neutralColor(), exposureEv: 0.4, warmth: 10 },
    ...extra,
  };
}

export let host;
export let wrapper;
// The canvas needs WebGL, which happy-dom lacks; its own suite runs in Chromium.
const canvasStub = { global: { stubs: { SpherePreviewCanvas: true } } };

export function standardHandlers(overrides = {}) {
  return {
    'plugin:dialog|open': () => [DOWN, UP],
    'plugin:dialog|save': () => '/out/DJI_0001.jpg',
    inspect_pair: (args) => pairReply(args),
    render_preview: () => previewReply(),
    start_export: () => ({ jobId: 'job-1' }),
    cancel_job: () => null,
    reveal_in_folder: () => null,
    open_orbelune_products: () => null,
    open_orbelune_design: () => null,
    open_support_email: () => null,
    ...overrides,
  };
}

// Installs the fake app with the standard answers and `overrides`; the test may adjust it before
// it mounts the page.
export function installHost(overrides = {}) {
  host = installFakeHost(standardHandlers(overrides));
  return host;
}

// The page App runs, made here so that the tests reach its modules.
export async function mountPage() {
  const page = createPage();
  wrapper = mount(App, { props: { page }, attachTo: document.body, ...canvasStub });
  await flushPromises();
  return page;
}

export function unmountPage() {
  wrapper?.unmount();
  wrapper = undefined;
}

export async function mountApp(overrides = {}) {
  installHost(overrides);
  return mountPage();
}

export async function loadedApp(overrides = {}) {
  const page = await mountApp(overrides);
  page.pairs.loadPair(UP, DOWN);
  await flushPromises();
  return page;
}

export function stageElement(width = 1000) {
  const el = wrapper.find('.preview-stage').element;
  el.getBoundingClientRect = () => ({ width, height: width / 2, left: 0, top: 0, right: width,
    bottom: width / 2, x: 0, y: 0 });
  el.setPointerCapture = vi.fn();
  return el;
}

export function pointer(stage, x, y, extra = {}) {
  return { currentTarget: stage, pointerId: 1, clientX: x, clientY: y, button: 0, ctrlKey: false,
    metaKey: false, preventDefault: vi.fn(), ...extra };
}

// Call once at the top of a suite file.
export function usePageFixture() {
  beforeEach(() => {
    vi.useFakeTimers({
      toFake: ['setTimeout', 'clearTimeout', 'requestAnimationFrame', 'cancelAnimationFrame'],
    });
  });

  afterEach(() => {
    unmountPage();
    removeFakeHost();
    vi.useRealTimers();
  });
}
