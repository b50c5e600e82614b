import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { nextTick } from 'vue';
import App from './App.vue';
import { createPage } from './page/page.js';
import { DOWN, UP, installFakeHost, removeFakeHost } from './testing/fakeHost.js';
import { neutralColor } from './stitcher.js';

let pairCounter = 0;

function pairReply({ upPath, downPath }, extra = {}) {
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

function previewReply(extra = {}) {
  return {
    path: '/cache/previews/p.jpg', width: 1024, height: 512, usedGpu: true, appliedDownYaw: 0,
    appliedDownRoll: 180, appliedBaseExposureEv: 0.3, renderProfileId: 'dji-avata360-natural-v1',
    suggestedColor: { ...neutralColor(), exposureEv: 0.4, warmth: 10 },
    ...extra,
  };
}


let host;
let wrapper;
// The canvas needs WebGL, which happy-dom lacks; its own suite runs in Chromium.
const canvasStub = { global: { stubs: { SpherePreviewCanvas: true } } };

function standardHandlers(overrides = {}) {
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

// The page App runs, made here so that the tests reach its modules.
async function mountPage() {
  const page = createPage();
  wrapper = mount(App, { props: { page }, attachTo: document.body, ...canvasStub });
  await flushPromises();
  return page;
}

async function mountApp(overrides = {}) {
  host = installFakeHost(standardHandlers(overrides));
  return mountPage();
}

async function loadedApp(overrides = {}) {
  const page = await mountApp(overrides);
  page.pairs.loadPair(UP, DOWN);
  await flushPromises();
  return page;
}

function stageElement(width = 1000) {
  const el = wrapper.find('.preview-stage').element;
  el.getBoundingClientRect = () => ({ width, height: width / 2, left: 0, top: 0, right: width,
    bottom: width / 2, x: 0, y: 0 });
  el.setPointerCapture = vi.fn();
  return el;
}

function pointer(stage, x, y, extra = {}) {
  return { currentTarget: stage, pointerId: 1, clientX: x, clientY: y, button: 0, ctrlKey: false,
    metaKey: false, preventDefault: vi.fn(), ...extra };
}

beforeEach(() => {
  vi.useFakeTimers({
    toFake: ['setTimeout', 'clearTimeout', 'requestAnimationFrame', 'cancelAnimationFrame'],
  });
});

afterEach(() => {
  wrapper?.unmount();
  wrapper = undefined;
  removeFakeHost();
  vi.useRealTimers();
});

describe('mount', () => {
  it('registers the drop listener and the four event listeners, then reads capabilities',
    async () => {
      let registeredBefore = null;
      const page = await mountApp({ get_capabilities: () => {
        registeredBefore = [...host.listenOrder];
        return { gpuBackend: 'vulkan', rawSupport: true, outputFormats: ['jpg'],
          maxOutputWidth: 16384 };
      } });
      expect(registeredBefore).toEqual(['drag-drop', 'job-progress', 'job-complete', 'job-failed',
        'show-about']);
      expect(host.calls.map((c) => c.command)).toEqual(['get_capabilities']);
      expect(page.state.capabilities.maxOutputWidth).toBe(16384);
      wrapper.unmount();
      wrapper = undefined;
      expect(host.stopped).toEqual(['drag-drop', 'job-progress', 'job-complete', 'job-failed',
        'show-about']);
    });

  it('stays listening after a failed first get_capabilities and asks again on the next load',
    async () => {
      let asked = 0;
      const page = await mountApp({ get_capabilities: () => {
        asked += 1;
        if (asked === 1) throw 'worker missing';
        return { gpuBackend: 'vulkan', rawSupport: true, outputFormats: ['jpg'],
          maxOutputWidth: 12288 };
      } });
      expect(page.state.errorMessage).toBe('worker missing');
      expect(page.state.capabilities).toBe(null);
      expect(host.listenOrder).toEqual(['drag-drop', 'job-progress', 'job-complete', 'job-failed',
        'show-about']);
      host.emit('drag-drop', { type: 'drop', paths: [UP, DOWN], position: { x: 1, y: 1 } });
      await flushPromises();
      expect(host.commands('inspect_pair')).toHaveLength(1);
      expect(asked).toBe(2);
      expect(page.state.capabilities.maxOutputWidth).toBe(12288);
      await page.pairs.loadPair(UP, DOWN);
      expect(asked).toBe(2);

      // The export's events reach the page: the dialog ends in its result, not in "cancelled".
      await page.exportJob.exportPanorama();
      await flushPromises();
      host.emit('job-progress', { jobId: 'job-1', stage: 'encode', progress: 90, message: 'Encoding' });
      await nextTick();
      expect(document.body.querySelector('#export-progress-title').textContent).toBe('Encoding');
      host.emit('job-complete', { jobId: 'job-1', destination: '/out/DJI_0001.jpg' });
      await nextTick();
      expect(document.body.querySelector('.export-result-dialog.success .result-message').textContent)
        .toBe('DJI_0001.jpg was exported successfully.');
      host.emit('show-about', { version: '0.1.0' });
      await nextTick();
      expect(document.body.querySelector('.about-version').textContent).toBe('Version 0.1.0');
    });

  it('a failing registration stops none of the others', async () => {
    host = installFakeHost(standardHandlers());
    host.failListen['job-failed'] = 'no events';
    const page = await mountPage();
    expect(page.state.errorMessage).toBe('no events');
    expect(host.listenOrder).toEqual(['drag-drop', 'job-progress', 'job-complete', 'job-failed',
      'show-about']);
    expect(page.state.capabilities.maxOutputWidth).toBe(16384);
    host.emit('show-about', { version: '0.3.0' });
    expect(page.state.aboutOpen).toBe(true);
    wrapper.unmount();
    wrapper = undefined;
    expect(host.stopped).toEqual(['drag-drop', 'job-progress', 'job-complete', 'show-about']);
  });

  it('outside the app uses fallback capabilities, opens links in the browser, invokes nothing',
    async () => {
      removeFakeHost();
      const open = vi.spyOn(window, 'open').mockImplementation(() => null);
      const page = await mountPage();
      expect(page.state.capabilities).toEqual({ gpuBackend: 'desktop preview', rawSupport: false,
        outputFormats: ['jpg', 'png', 'tiff', 'dng'], maxOutputWidth: 20000 });
      await page.pairs.choosePair();
      expect(page.state.errorMessage).toBe('File selection and stitching are available in the desktop build.');
      page.about.openProducts();
      page.about.openDesign();
      page.about.openSupport();
      expect(window.location.href).toBe('mailto:support@orbelune.com');
      expect(open.mock.calls).toEqual([
        ['https://orbelune.com/', '_blank', 'noopener,noreferrer'],
        ['https://orbelune.com/design?ref=stitcher-app', '_blank', 'noopener,noreferrer'],
      ]);
      open.mockRestore();
    });

  it('inside the app the links go to the app', async () => {
    const page = await mountApp({ open_orbelune_products: () => { throw 'no browser'; } });
    page.about.openProducts();
    page.about.openDesign();
    page.about.openSupport();
    await flushPromises();
    expect(host.calls.slice(1).map((c) => c.command)).toEqual(['open_orbelune_products',
      'open_orbelune_design', 'open_support_email']);
    expect(page.state.errorMessage).toBe('');
  });
});

describe('choosing and dropping', () => {
  it('opens the dialog and assigns roles from the names', async () => {
    const page = await mountApp();
    await page.pairs.choosePair();
    await flushPromises();
    expect(host.commands('plugin:dialog|open')[0].args).toEqual({ options: {
      title: 'Choose UP and DOWN fisheye images', multiple: true,
      filters: [{ name: 'Fisheye images', extensions: ['jpg', 'jpeg', 'dng'] }] } });
    expect(host.commands('inspect_pair')[0].args).toEqual({ upPath: UP, downPath: DOWN });
    expect(page.state.roleHint).toBe('UP and DOWN roles were assigned from the filenames.');
  });

  it.each([
    [null, '', 0],
    [['/a.jpg'], 'Choose exactly two JPG or DNG files.', 0],
    [['/a.jpg', '/b.jpg', '/c.jpg'], 'Choose exactly two JPG or DNG files.', 0],
    [['/a.jpg', '/b.jpg'], '', 1],
  ])('dialog result %j', async (result, message, loads) => {
    const page = await mountApp({ 'plugin:dialog|open': () => result });
    await page.pairs.choosePair();
    await flushPromises();
    expect(page.state.errorMessage).toBe(message);
    expect(host.commands('inspect_pair')).toHaveLength(loads);
    if (loads) {
      expect(page.state.roleHint).toBe(
        'Filename roles were ambiguous. The first image was assigned UP; swap if needed.');
    }
  });

  it('ignores a failing dialog', async () => {
    const page = await mountApp({ 'plugin:dialog|open': () => { throw 'no portal'; } });
    await page.pairs.choosePair();
    expect(page.state.errorMessage).toBe('');
  });

  const DROP_MESSAGE = 'Drop exactly two JPG or DNG files: one _UP and one _DOWN image.';
  it.each([
    [['/x/a.JPEG', '/x/b.Dng'], '', ['/x/a.JPEG', '/x/b.Dng']],
    [['/x/a_down.jpg', '/x/b_up.dng'], '', ['/x/b_up.dng', '/x/a_down.jpg']],
    [['/x/a.jpg', '/x/b.tiff'], DROP_MESSAGE, null],
    [['/x/a.jpg', '/x/b.jpg', '/x/c.jpg'], DROP_MESSAGE, null],
    [['/x/a.jpg'], DROP_MESSAGE, null],
  ])('drop of %j', async (paths, message, loaded) => {
    const page = await mountApp();
    host.emit('drag-drop', { type: 'over', paths: [], position: { x: 3, y: 4 } });
    expect(page.state.dropActive).toBe(true);
    host.emit('drag-drop', { type: 'drop', paths, position: { x: 3, y: 4 } });
    await flushPromises();
    expect(page.state.dropActive).toBe(false);
    expect(page.state.errorMessage).toBe(message);
    const inspected = host.commands('inspect_pair');
    expect(inspected.map((c) => [c.args.upPath, c.args.downPath])).toEqual(loaded ? [loaded] : []);
  });

  it('hints at dropped roles and clears the overlay on enter and leave', async () => {
    const page = await mountApp();
    host.emit('drag-drop', { type: 'over', paths: [], position: { x: 0, y: 0 } });
    host.emit('drag-drop', { type: 'leave', paths: [], position: { x: 0, y: 0 } });
    expect(page.state.dropActive).toBe(false);
    host.emit('drag-drop', { type: 'drop', paths: ['/a.jpg', '/b.jpg'], position: { x: 0, y: 0 } });
    await flushPromises();
    expect(page.state.roleHint).toBe(
      'Dropped filenames were ambiguous. The first image was assigned UP; swap if needed.');
    host.emit('drag-drop', { type: 'drop', paths: [UP, DOWN], position: { x: 0, y: 0 } });
    await flushPromises();
    expect(page.state.roleHint).toBe('Dropped files were assigned to UP and DOWN from their filenames.');
  });

  it('refuses any drop during an export', async () => {
    const page = await loadedApp({ start_export: 'hold' });
    page.exportJob.exportPanorama();
    await flushPromises();
    host.emit('drag-drop', { type: 'drop', paths: [UP, DOWN], position: { x: 0, y: 0 } });
    await flushPromises();
    expect(page.state.errorMessage).toBe('Wait for the current export to finish before loading another pair.');
    expect(host.commands('inspect_pair')).toHaveLength(1);
  });
});

describe('pair loading', () => {
  it('resets the settings for the new pair and asks for its first preview', async () => {
    const page = await mountApp();
    page.state.settings.color.tint = 30;
    page.state.settings.fovDegrees = 190;
    await page.pairs.loadPair(UP, DOWN);
    expect(page.state.settings.outputWidth).toBe(7680);
    expect(page.state.settings.sphere).toEqual({ yawDegrees: 12, pitchDegrees: -3, rollDegrees: 1 });
    expect(page.state.settings.color).toEqual(neutralColor());
    expect(page.state.settings.fovDegrees).toBe(194);
    expect(page.state.inspecting).toBe(false);
    expect(page.state.previewVersion).toBe(1);
    expect(host.commands('render_preview')).toHaveLength(1);
  });

  it('keeps 0, 0, 0 without a suggested sphere', async () => {
    const page = await loadedApp({ inspect_pair: (a) => pairReply(a, { suggestedSphere: null }) });
    expect(page.state.settings.sphere).toEqual({ yawDegrees: 0, pitchDegrees: 0, rollDegrees: 0 });
  });

  it('switches DNG to TIFF for an ineligible pair and not back', async () => {
    let eligible = false;
    const page = await mountApp({ inspect_pair: (a) => pairReply(a, { dngEligible: eligible }) });
    page.state.outputFormat = 'dng';
    await page.pairs.loadPair(UP, DOWN);
    expect(page.state.outputFormat).toBe('tiff');
    expect(page.derived.dngDisabled.value).toBe(true);
    eligible = true;
    await page.pairs.loadPair(UP, DOWN);
    expect(page.state.outputFormat).toBe('tiff');
    expect(page.derived.dngDisabled.value).toBe(false);
  });

  it('keeps the previous pair when inspection fails', async () => {
    const page = await loadedApp();
    const before = page.state.pair.pairId;
    host.handlers.inspect_pair = () => { throw 'Unsupported source'; };
    await page.pairs.loadPair('/a.jpg', '/b.jpg');
    expect(page.state.errorMessage).toBe('Unsupported source');
    expect(page.state.pair.pairId).toBe(before);
    expect(page.state.preview).toBe(null);
    expect(page.state.inspecting).toBe(false);
  });

  it('swapping twice comes back to the first assignment with new ids', async () => {
    const page = await loadedApp();
    const first = page.state.pair.pairId;
    page.state.settings.color.tint = 20;
    await page.pairs.swapRoles();
    expect(page.state.roleHint).toBe('UP and DOWN assignments were swapped manually.');
    expect(page.state.pair.up.path).toBe(DOWN);
    expect(page.state.settings.color.tint).toBe(0);
    const second = page.state.pair.pairId;
    await page.pairs.swapRoles();
    expect(page.state.pair.up.path).toBe(UP);
    expect(new Set([first, second, page.state.pair.pairId]).size).toBe(3);
  });

  it('removes a pair only when idle, keeping format and quality', async () => {
    const page = await loadedApp({ render_preview: 'hold' });
    host.held.render_preview[0].resolve(previewReply());
    await flushPromises();
    page.state.outputFormat = 'png';
    page.state.jpegQuality = 80;
    page.preview.requestPreview();
    page.pairs.removePair();
    expect(page.state.pair).not.toBe(null);
    host.held.render_preview[1].resolve(previewReply());
    await flushPromises();
    page.pairs.removePair();
    expect(page.state.pair).toBe(null);
    expect(page.state.preview).toBe(null);
    expect(page.state.roleHint).toBe('');
    expect(page.state.outputFormat).toBe('png');
    expect(page.state.jpegQuality).toBe(80);
    expect(page.derived.statusText.value).toBe('Waiting for a fisheye pair');
  });

  it('lets only the latest of two overlapping loads count', async () => {
    const page = await mountApp({ inspect_pair: 'hold' });
    const first = page.pairs.loadPair('/a_up.jpg', '/a_down.jpg');
    const second = page.pairs.loadPair('/b_up.jpg', '/b_down.jpg');
    host.held.inspect_pair[1].resolve(pairReply({ upPath: '/b_up.jpg', downPath: '/b_down.jpg' }));
    await second;
    expect(page.state.inspecting).toBe(false);
    host.held.inspect_pair[0].resolve(pairReply({ upPath: '/a_up.jpg', downPath: '/a_down.jpg' }));
    await first;
    expect(page.state.pair.up.path).toBe('/b_up.jpg');
    expect(page.state.inspecting).toBe(false);
    expect(host.commands('render_preview')).toHaveLength(1);
  });

  it('does not show a preview of a pair that a newer load replaced', async () => {
    const page = await mountApp({ render_preview: 'hold' });
    page.pairs.loadPair('/a_up.jpg', '/a_down.jpg');
    await flushPromises();
    const second = page.pairs.loadPair('/b_up.jpg', '/b_down.jpg');
    await flushPromises();
    host.held.render_preview[0].resolve(previewReply({ path: '/cache/previews/a.jpg' }));
    await flushPromises();
    expect(page.state.preview).toBe(null);
    vi.advanceTimersByTime(0);
    const last = host.commands('render_preview').at(-1);
    expect(last.args.pairId).toBe(page.state.pair.pairId);
    host.held.render_preview[1].resolve(previewReply({ path: '/cache/previews/b.jpg' }));
    await second;
    await flushPromises();
    expect(page.state.preview.path).toBe('/cache/previews/b.jpg');
  });

  it('a superseded load keeps inspecting on for the latest one', async () => {
    const page = await mountApp({ inspect_pair: 'hold' });
    const first = page.pairs.loadPair('/a_up.jpg', '/a_down.jpg');
    page.pairs.loadPair('/b_up.jpg', '/b_down.jpg');
    host.held.inspect_pair[0].reject('gone');
    await first;
    expect(page.state.inspecting).toBe(true);
    expect(page.state.errorMessage).toBe('');
  });

  it('copies null suggestion values as 0', async () => {
    const page = await loadedApp({
      inspect_pair: (a) => pairReply(a, { suggestedSphere: { yawDegrees: null, pitchDegrees: 5,
        rollDegrees: null } }),
      render_preview: () => previewReply({ suggestedColor: { ...neutralColor(), exposureEv: null,
        warmth: 8 } }),
    });
    expect(page.state.settings.sphere).toEqual({ yawDegrees: 0, pitchDegrees: 5, rollDegrees: 0 });
    page.adjustments.applyAutoColor();
    expect(page.state.settings.color.exposureEv).toBe(0);
    expect(page.state.settings.color.warmth).toBe(8);
    page.preview.onCanvasUnavailable();
    await nextTick();
    vi.advanceTimersByTime(0);
    await flushPromises();
    const sent = host.commands('render_preview').at(-1).args.settings;
    expect(Object.values(sent.color).every(Number.isFinite)).toBe(true);
    expect(Object.values(sent.sphere).every(Number.isFinite)).toBe(true);
  });
});

describe('derived values', () => {
  it('status text follows the busy flags in order', async () => {
    const page = await mountApp({ inspect_pair: 'hold', render_preview: 'hold', start_export: 'hold' });
    expect(page.derived.statusText.value).toBe('Waiting for a fisheye pair');
    const load = page.pairs.loadPair(UP, DOWN);
    expect(page.derived.statusText.value).toBe('Inspecting source files…');
    host.held.inspect_pair[0].resolve(pairReply({ upPath: UP, downPath: DOWN }));
    await flushPromises();
    expect(page.state.inspecting && page.state.rendering).toBe(true);
    expect(page.derived.statusText.value).toBe('Rendering preview…');
    host.emit('job-progress', { jobId: 'r1', stage: 'align', progress: 30, message: 'Aligning' });
    expect(page.derived.statusText.value).toBe('Aligning');
    host.held.render_preview[0].resolve(previewReply());
    await load;
    expect(page.derived.statusText.value).toBe('Ready to export');
    expect(page.preview.previewSrc.value).toBe(`http://asset.localhost/${encodeURIComponent('/cache/previews/p.jpg')}?v=1`);
    expect(page.derived.canExport.value).toBe(true);
    page.exportJob.exportPanorama();
    await flushPromises();
    expect(page.derived.statusText.value).toBe('Starting export…');
    expect(page.derived.canExport.value).toBe(false);
  });

  it('a running preview does not show the previous run\'s last message', async () => {
    const page = await loadedApp({ render_preview: 'hold' });
    host.emit('job-progress', { jobId: 'r1', stage: 'done', progress: 100, message: 'Preview ready' });
    host.held.render_preview[0].resolve(previewReply());
    await flushPromises();
    expect(page.derived.statusText.value).toBe('Ready to export');
    page.preview.requestPreview();
    await nextTick();
    expect(page.derived.statusText.value).toBe('Rendering preview…');
    expect(wrapper.find('.render-overlay p').text()).toBe('Rendering preview…');
    expect(wrapper.find('.status-lines strong').text()).toBe('Rendering preview…');
  });

  it('has no preview address without a preview', async () => {
    const page = await loadedApp();
    expect(page.preview.previewSrc.value.endsWith('?v=1')).toBe(true);
    host.handlers.inspect_pair = () => { throw 'x'; };
    await page.pairs.loadPair(UP, DOWN);
    expect(page.state.previewVersion).toBe(1);
    expect(page.preview.previewSrc.value).toBe('');
    expect(page.derived.canExport.value).toBe(false);
  });

  it('shows names and messages as text', async () => {
    const page = await mountApp({
      inspect_pair: (a) => pairReply(a, { warnings: ['<img src=x onerror=alert(1)>'] }),
    });
    await page.pairs.loadPair('/p/<b>bold<b>_up.jpg', '/p/x_down.jpg');
    page.state.errorMessage = '<i>boom</i>';
    await nextTick();
    expect(wrapper.find('b').exists()).toBe(false);
    expect(wrapper.find('i').exists()).toBe(false);
    expect(wrapper.find('.warning-stack img').exists()).toBe(false);
    expect(wrapper.find('.source-card strong').text()).toContain('<b>bold<b>_up.jpg');
    expect(wrapper.find('.message.error span').text()).toBe('<i>boom</i>');
  });
});

describe('number fields', () => {
  const field = (label) => wrapper.findAll('.advanced-grid label')
    .find((l) => l.text().startsWith(label)).find('input');

  it('show values rounded to their step while the state keeps them whole', async () => {
    const page = await loadedApp({ inspect_pair: (a) => pairReply(a, { suggestedSphere: {
      yawDegrees: 0, pitchDegrees: 0, rollDegrees: -0.30000305 } }) });
    page.state.calibrationOpen = true;
    await nextTick();
    expect(field('Sphere roll').element.value).toBe('-0.3');
    page.state.settings.sphere.rollDegrees = 44.88778054862837;
    page.state.settings.up.centerX = 0.0123456;
    page.state.settings.seamFeatherDegrees = -0.04;
    page.state.settings.outputWidth = 4097.4;
    await nextTick();
    expect(field('Sphere roll').element.value).toBe('44.9');
    expect(field('UP center X').element.value).toBe('0.012');
    expect(field('Seam width').element.value).toBe('0');
    expect(wrapper.find('input[aria-label="Panorama width in pixels"]').element.value).toBe('4097');
    expect(page.state.settings.sphere.rollDegrees).toBe(44.88778054862837);
  });

  it.each([
    ['an empty entry', ''],
    ['a partial entry', '-'],
  ])('never send %s and show the last valid value on blur', async (_name, entry) => {
    const page = await loadedApp();
    page.state.calibrationOpen = true;
    await nextTick();
    const fov = field('Fisheye FOV');
    fov.element.value = entry;
    await fov.trigger('input');
    await fov.trigger('change');
    await fov.trigger('blur');
    expect(fov.element.value).toBe('194');
    expect(page.state.settings.fovDegrees).toBe(194);
    vi.advanceTimersByTime(1000);
    await flushPromises();
    expect(host.commands('render_preview')).toHaveLength(1);
    expect(page.state.errorMessage).toBe('');
  });

  it('pass a valid entry on as typed and ask for a preview once it is committed', async () => {
    const page = await loadedApp();
    page.state.calibrationOpen = true;
    await nextTick();
    const fov = field('Fisheye FOV');
    fov.element.value = '190.24';
    await fov.trigger('input');
    expect(page.state.settings.fovDegrees).toBe(190.24);
    expect(fov.element.value).toBe('190.24');
    await fov.trigger('change');
    await fov.trigger('blur');
    expect(fov.element.value).toBe('190.2');
    vi.advanceTimersByTime(350);
    await flushPromises();
    expect(host.commands('render_preview').at(-1).args.settings.fovDegrees).toBe(190.24);
  });
});

describe('preview requests', () => {
  it('feeds the canvas live properties', async () => {
    const page = await mountApp();
    const canvas = () => wrapper.findComponent({ name: 'SpherePreviewCanvas' });
    expect(canvas().props()).toMatchObject({ src: '', baseExposureEv: 0, renderProfileId: 'neutral-v1',
      iso: 0, yawDegrees: 0 });
    page.pairs.loadPair(UP, DOWN);
    await flushPromises();
    page.state.settings.sphere.rollDegrees = 33;
    page.state.settings.color.clarity = 12;
    await nextTick();
    expect(canvas().props()).toMatchObject({ src: page.preview.previewSrc.value, yawDegrees: 12, pitchDegrees: -3,
      rollDegrees: 33, baseExposureEv: 0.3, renderProfileId: 'dji-avata360-natural-v1', iso: 100 });
    expect(canvas().props('color').clarity).toBe(12);
    canvas().vm.$emit('unavailable');
    expect(page.state.deferDisplayRender).toBe(false);
    canvas().vm.$emit('ready');
    expect(page.state.deferDisplayRender).toBe(true);
  });

  it('collapses five calls during a request into one re-run', async () => {
    const page = await loadedApp({ render_preview: 'hold' });
    host.held.render_preview[0].resolve(previewReply());
    await flushPromises();
    page.preview.requestPreview();
    for (let i = 0; i < 5; i += 1) page.preview.requestPreview();
    expect(host.commands('render_preview')).toHaveLength(2);
    host.held.render_preview[1].resolve(previewReply());
    await flushPromises();
    expect(host.commands('render_preview')).toHaveLength(2);
    vi.advanceTimersByTime(0);
    await flushPromises();
    expect(host.commands('render_preview')).toHaveLength(3);
    host.held.render_preview[2].resolve(previewReply());
    await flushPromises();
    vi.advanceTimersByTime(1000);
    expect(host.commands('render_preview')).toHaveLength(3);
    expect(page.state.previewVersion).toBe(3);
  });

  it('waits 350 ms after the last calibration edit', async () => {
    const page = await loadedApp();
    page.preview.schedulePreview();
    vi.advanceTimersByTime(200);
    page.preview.schedulePreview();
    vi.advanceTimersByTime(349);
    expect(host.commands('render_preview')).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(host.commands('render_preview')).toHaveLength(2);
  });

  it('sends neutral orientation and colour while the canvas renders them', async () => {
    const page = await loadedApp();
    page.state.settings.sphere.yawDegrees = 40;
    page.state.settings.color.contrast = 25;
    page.state.settings.fovDegrees = 190;
    await page.preview.requestPreview();
    const args = host.commands('render_preview').at(-1).args;
    expect(args.deferDisplayRender).toBe(true);
    expect(args.pairId).toBe(page.state.pair.pairId);
    expect(args.settings.sphere).toEqual({ yawDegrees: 0, pitchDegrees: 0, rollDegrees: 0 });
    expect(args.settings.color).toEqual(neutralColor());
    expect(args.settings.fovDegrees).toBe(190);
    page.preview.onAdjustmentChange();
    page.preview.onOrientationChange();
    vi.advanceTimersByTime(1000);
    expect(host.commands('render_preview')).toHaveLength(2);
  });

  it('bakes orientation and colour in once the canvas is unavailable', async () => {
    const page = await loadedApp();
    page.preview.onCanvasUnavailable();
    vi.advanceTimersByTime(0);
    await flushPromises();
    expect(host.commands('render_preview')).toHaveLength(2);
    page.state.settings.color.warmth = 30;
    page.state.settings.sphere.pitchDegrees = 10;
    page.preview.onAdjustmentChange();
    vi.advanceTimersByTime(79);
    expect(host.commands('render_preview')).toHaveLength(2);
    vi.advanceTimersByTime(1);
    const args = host.commands('render_preview').at(-1).args;
    expect(args.deferDisplayRender).toBe(false);
    expect(args.settings.color.warmth).toBe(30);
    expect(args.settings.sphere.pitchDegrees).toBe(10);
    page.preview.onCanvasReady();
    expect(page.state.deferDisplayRender).toBe(true);
  });

  it('an early unavailable asks for nothing but the first preview is baked', async () => {
    const page = await mountApp();
    page.preview.onCanvasUnavailable();
    vi.advanceTimersByTime(0);
    expect(host.commands('render_preview')).toHaveLength(0);
    await page.pairs.loadPair(UP, DOWN);
    expect(host.commands('render_preview')[0].args.deferDisplayRender).toBe(false);
    page.pairs.removePair();
    expect(page.state.deferDisplayRender).toBe(false);
  });

  it('keeps the previous preview on failure', async () => {
    const page = await loadedApp();
    host.handlers.render_preview = () => { throw 'The selected pair is no longer loaded'; };
    await page.preview.requestPreview();
    expect(page.state.errorMessage).toBe('The selected pair is no longer loaded');
    expect(page.state.preview).not.toBe(null);
    expect(page.state.rendering).toBe(false);
    host.handlers.render_preview = () => previewReply();
    await page.preview.requestPreview();
    expect(page.state.errorMessage).toBe('');
    expect(page.state.previewVersion).toBe(2);
  });
});

describe('dragging', () => {
  it.each([
    ['pan right', {}, { yaw: 0, pitch: 0, roll: 0 }, [100, 0], { yawDegrees: -18, pitchDegrees: 0, rollDegrees: 0 }],
    ['pan down', {}, { yaw: 0, pitch: 80, roll: 0 }, [0, 100], { yawDegrees: 0, pitchDegrees: 89, rollDegrees: 0 }],
    ['pan far left wraps', {}, { yaw: 170, pitch: 0, roll: 0 }, [-100, -50], { yawDegrees: -172, pitchDegrees: -6, rollDegrees: 0 }],
    ['roll with ctrl', { ctrlKey: true }, { yaw: 5, pitch: 5, roll: 170 }, [500, 40], { yawDegrees: 5, pitchDegrees: 5, rollDegrees: -100 }],
    ['roll with meta', { metaKey: true }, { yaw: 0, pitch: 0, roll: 0 }, [-250, 0], { yawDegrees: 0, pitchDegrees: 0, rollDegrees: -45 }],
    ['roll with right button', { button: 2 }, { yaw: 0, pitch: 0, roll: 0 }, [1000, 0], { yawDegrees: 0, pitchDegrees: 0, rollDegrees: -180 }],
  ])('%s', async (_name, keys, start, [dx, dy], expected) => {
    const page = await loadedApp();
    Object.assign(page.state.settings.sphere, { yawDegrees: start.yaw, pitchDegrees: start.pitch,
      rollDegrees: start.roll });
    const stage = stageElement(1000);
    const down = pointer(stage, 200, 200, keys);
    page.drag.beginDrag(down);
    expect(down.preventDefault).toHaveBeenCalled();
    expect(stage.setPointerCapture).toHaveBeenCalledWith(1);
    expect(page.state.dragging).toBe(true);
    page.drag.trackDrag(pointer(stage, 200 + dx / 2, 200 + dy / 2));
    page.drag.trackDrag(pointer(stage, 200 + dx, 200 + dy));
    vi.advanceTimersToNextFrame();
    for (const [key, value] of Object.entries(expected)) {
      expect(page.state.settings.sphere[key]).toBeCloseTo(value, 9);
    }
    page.drag.endDrag(pointer(stage, 200 + dx, 200 + dy));
    expect(page.state.dragging).toBe(false);
  });

  it('applies at most one update per frame, from the anchor', async () => {
    const page = await loadedApp();
    const stage = stageElement();
    page.drag.beginDrag(pointer(stage, 0, 0));
    page.drag.trackDrag(pointer(stage, 10, 0));
    page.drag.trackDrag(pointer(stage, 20, 0));
    expect(page.state.settings.sphere.yawDegrees).toBe(12);
    vi.advanceTimersToNextFrame();
    expect(page.state.settings.sphere.yawDegrees).toBeCloseTo(12 - 3.6, 9);
    page.drag.stopDrag();
    page.drag.trackDrag(pointer(stage, 90, 0));
    vi.advanceTimersToNextFrame();
    expect(page.state.settings.sphere.yawDegrees).toBeCloseTo(12 - 3.6, 9);
  });

  it('starts no drag without a preview or while rendering', async () => {
    const page = await loadedApp({ render_preview: 'hold' });
    const stage = stageElement();
    const first = pointer(stage, 0, 0);
    page.drag.beginDrag(first);
    expect(page.state.dragging).toBe(false);
    expect(first.preventDefault).not.toHaveBeenCalled();
    host.held.render_preview[0].resolve(previewReply());
    await flushPromises();
    page.preview.requestPreview();
    page.drag.beginDrag(pointer(stage, 0, 0));
    expect(page.state.dragging).toBe(false);
  });

  it('drops a pending preview at the start and schedules none at the end while deferred',
    async () => {
      const page = await loadedApp();
      const stage = stageElement();
      page.preview.onCanvasUnavailable();
      page.drag.beginDrag(pointer(stage, 0, 0));
      page.preview.onCanvasReady();
      page.drag.endDrag(pointer(stage, 10, 0));
      // The dropped request comes back once the drag ends (80 ms).
      vi.advanceTimersByTime(80);
      expect(host.commands('render_preview')).toHaveLength(2);
      page.drag.beginDrag(pointer(stage, 0, 0));
      page.drag.endDrag(pointer(stage, 10, 0));
      vi.advanceTimersByTime(1000);
      expect(host.commands('render_preview')).toHaveLength(2);
    });

  it('renders a calibration edit made just before a drag', async () => {
    const page = await loadedApp();
    const stage = stageElement();
    page.state.settings.fovDegrees = 190;
    page.preview.schedulePreview();
    vi.advanceTimersByTime(100);
    page.drag.beginDrag(pointer(stage, 0, 0));
    vi.advanceTimersByTime(1000);
    expect(host.commands('render_preview')).toHaveLength(1);
    page.drag.stopDrag();
    vi.advanceTimersByTime(80);
    expect(host.commands('render_preview')).toHaveLength(2);
    expect(host.commands('render_preview')[1].args.settings.fovDegrees).toBe(190);
  });

  it('releases a baked drag into a preview 80 ms later', async () => {
    const page = await loadedApp();
    const stage = stageElement();
    page.preview.onCanvasUnavailable();
    vi.advanceTimersByTime(0);
    await flushPromises();
    page.drag.beginDrag(pointer(stage, 0, 0));
    page.drag.endDrag(pointer(stage, 100, 0));
    vi.advanceTimersByTime(80);
    const args = host.commands('render_preview').at(-1).args;
    expect(args.settings.sphere.yawDegrees).toBeCloseTo(12 - 18, 9);
  });
});

describe('colour operations', () => {
  it('Auto, Undo Auto and Reset Color', async () => {
    const page = await loadedApp();
    page.state.settings.color.tint = 7;
    page.adjustments.applyAutoColor();
    expect(page.state.settings.color.exposureEv).toBe(0.4);
    expect(page.state.adjustmentsOpen).toBe(true);
    expect(page.derived.colorEdited.value).toBe(true);
    page.adjustments.applyAutoColor();
    page.adjustments.undoAutoColor();
    expect(page.state.settings.color.tint).toBe(0);
    expect(page.state.settings.color.exposureEv).toBe(0.4);
    expect(page.state.colorUndo).toBe(null);
    page.adjustments.undoAutoColor();
    expect(page.state.settings.color.exposureEv).toBe(0.4);
    page.adjustments.applyAutoColor();
    page.adjustments.resetColor();
    expect(page.state.settings.color).toEqual(neutralColor());
    expect(page.state.colorUndo).toBe(null);
    expect(page.derived.colorEdited.value).toBe(false);
    vi.advanceTimersByTime(1000);
    expect(host.commands('render_preview')).toHaveLength(1);
  });

  it('Auto then Undo restores the colour from before Auto', async () => {
    const page = await loadedApp();
    page.state.settings.color.tint = 7;
    page.adjustments.applyAutoColor();
    page.adjustments.undoAutoColor();
    expect(page.state.settings.color.tint).toBe(7);
    expect(page.state.settings.color.exposureEv).toBe(0);
  });

  it('Auto without a suggestion does nothing', async () => {
    const page = await loadedApp({ render_preview: () => previewReply({ suggestedColor: null }) });
    page.state.settings.color.tint = 3;
    page.adjustments.applyAutoColor();
    expect(page.state.settings.color.tint).toBe(3);
    expect(page.state.colorUndo).toBe(null);
    expect(page.state.adjustmentsOpen).toBe(false);
  });

  it('colour buttons ask for a baked preview 80 ms later', async () => {
    const page = await loadedApp();
    page.preview.onCanvasUnavailable();
    vi.advanceTimersByTime(0);
    await flushPromises();
    for (const operation of ['applyAutoColor', 'undoAutoColor', 'resetColor']) {
      const before = host.commands('render_preview').length;
      page.adjustments[operation]();
      vi.advanceTimersByTime(79);
      expect(host.commands('render_preview')).toHaveLength(before);
      vi.advanceTimersByTime(1);
      expect(host.commands('render_preview')).toHaveLength(before + 1);
      await flushPromises();
    }
  });

  it('Reset to DJI preset keeps the width and asks for a preview at once', async () => {
    const page = await loadedApp();
    page.state.settings.outputWidth = 5000;
    page.state.settings.fovDegrees = 180;
    page.state.settings.sphere.yawDegrees = 90;
    page.adjustments.applyAutoColor();
    page.adjustments.resetToPreset();
    expect(page.state.settings.outputWidth).toBe(5000);
    expect(page.state.settings.fovDegrees).toBe(194);
    expect(page.state.settings.sphere).toEqual({ yawDegrees: 12, pitchDegrees: -3, rollDegrees: 1 });
    expect(page.state.settings.color).toEqual(neutralColor());
    expect(page.state.colorUndo).toBe(null);
    vi.advanceTimersByTime(0);
    expect(host.commands('render_preview')).toHaveLength(2);
    expect(host.commands('render_preview')[1].args.deferDisplayRender).toBe(true);
  });
});

describe('export', () => {
  async function startedExport(overrides = {}) {
    const page = await loadedApp({ start_export: 'hold', ...overrides });
    page.exportJob.exportPanorama();
    await flushPromises();
    return page;
  }

  it('offers the default name with one filter and sends the edited settings', async () => {
    const page = await loadedApp();
    page.state.outputFormat = 'tiff';
    page.state.jpegQuality = 88;
    page.state.settings.sphere.yawDegrees = 33;
    page.state.settings.color.warmth = 15;
    page.state.aboutOpen = true;
    await page.exportJob.exportPanorama();
    expect(host.commands('plugin:dialog|save')[0].args).toEqual({ options: {
      title: 'Export stitched panorama', defaultPath: 'DJI_0001.tif',
      filters: [{ name: 'TIFF', extensions: ['tif'] }] } });
    const args = host.commands('start_export')[0].args;
    expect(args.pairId).toBe(page.state.pair.pairId);
    expect(args.settings.sphere.yawDegrees).toBe(33);
    expect(args.settings.color.warmth).toBe(15);
    expect(args.export).toEqual({ destination: '/out/DJI_0001.jpg', format: 'tiff', jpegQuality: 88,
      embedMetadata: true, tiffProfile: 'ProPhoto RGB' });
    expect(page.state.activeJobId).toBe('job-1');
    expect(page.state.exporting).toBe(true);
    expect(page.state.aboutOpen).toBe(false);
  });

  it('does nothing when the save dialog is cancelled or without a preview', async () => {
    const page = await loadedApp({ 'plugin:dialog|save': () => null });
    page.state.errorMessage = 'old';
    await page.exportJob.exportPanorama();
    expect(page.state.errorMessage).toBe('');
    expect(page.state.exporting).toBe(false);
    expect(host.commands('start_export')).toHaveLength(0);
    host.handlers.inspect_pair = () => { throw 'x'; };
    await page.pairs.loadPair(UP, DOWN);
    await page.exportJob.exportPanorama();
    expect(host.commands('plugin:dialog|save')).toHaveLength(1);
  });

  it('shows a start failure in the result dialog', async () => {
    const page = await loadedApp({ start_export: () => { throw 'Insufficient disk space'; } });
    await page.exportJob.exportPanorama();
    expect(page.state.exporting).toBe(false);
    expect(page.state.exportOutcome).toEqual({ status: 'failed', message: 'Insufficient disk space' });
  });

  it('keeps the percentage from going back and ignores other jobs once known', async () => {
    const page = await startedExport();
    host.emit('job-progress', { jobId: 'early', stage: 'decode', progress: 5, message: 'Decoding' });
    expect(page.state.exportPercent).toBe(5);
    host.held.start_export[0].resolve({ jobId: 'job-1' });
    await flushPromises();
    host.emit('job-progress', { jobId: 'job-1', stage: 'blend', progress: 40, message: 'Blending' });
    host.emit('job-progress', { jobId: 'job-1', stage: 'blend', progress: 30, message: 'Blending' });
    expect(page.state.exportPercent).toBe(40);
    host.emit('job-progress', { jobId: 'other', stage: 'encode', progress: 90, message: 'Other' });
    expect(page.state.exportPercent).toBe(40);
    expect(page.derived.statusText.value).toBe('Blending');
    host.emit('job-complete', { jobId: 'other', destination: '/x.jpg' });
    expect(page.state.exporting).toBe(true);
    host.emit('job-failed', { jobId: 'other', code: 'io_error', message: 'no' });
    expect(page.state.exporting).toBe(true);
    host.emit('job-complete', { jobId: 'job-1', destination: 'C:\\out\\DJI_0001.jpg' });
    expect(page.state.exporting).toBe(false);
    expect(page.state.activeJobId).toBe(null);
    expect(page.state.exportOutcome).toEqual({ status: 'success',
      message: 'DJI_0001.jpg was exported successfully.', destination: 'C:\\out\\DJI_0001.jpg' });
    expect(page.state.exportDestination).toBe('C:\\out\\DJI_0001.jpg');
    page.exportJob.closeResult();
    expect(page.state.exportOutcome).toBe(null);
    expect(page.state.exportDestination).toBe(null);
  });

  it('ends a running export on a failure without a job id', async () => {
    const page = await startedExport();
    host.held.start_export[0].resolve({ jobId: 'job-1' });
    await flushPromises();
    host.emit('job-failed', { jobId: null, code: 'worker_crash', message: 'The worker crashed' });
    expect(page.state.exporting).toBe(false);
    expect(page.state.exportOutcome).toEqual({ status: 'failed', message: 'The worker crashed' });
  });

  it('a job failure during a preview goes to the error box and leaves rendering alone',
    async () => {
      const page = await loadedApp({ render_preview: 'hold' });
      host.held.render_preview[0].resolve(previewReply());
      await flushPromises();
      page.preview.requestPreview();
      host.emit('job-failed', { jobId: null, code: 'worker_crash', message: 'Export worker gone' });
      expect(page.state.errorMessage).toBe('Export worker gone');
      expect(page.state.rendering).toBe(true);
      page.preview.requestPreview();
      expect(host.commands('render_preview')).toHaveLength(2);
    });

  it('cancel does nothing before the reply, then cancels and ignores late events', async () => {
    const page = await startedExport();
    await page.exportJob.cancelExport();
    expect(host.commands('cancel_job')).toHaveLength(0);
    expect(page.state.exporting).toBe(true);
    host.held.start_export[0].resolve({ jobId: 'job-1' });
    await flushPromises();
    await page.exportJob.cancelExport();
    expect(host.commands('cancel_job')[0].args).toEqual({ jobId: 'job-1' });
    expect(page.state.exporting).toBe(false);
    expect(page.state.notice).toBe('Export cancelled');
    expect(page.state.exportDestination).toBe(null);
    host.emit('job-complete', { jobId: 'job-1', destination: '/out/DJI_0001.jpg' });
    host.emit('job-failed', { jobId: 'job-1', code: 'cancelled', message: 'Cancelled' });
    host.emit('job-progress', { jobId: 'job-1', stage: 'encode', progress: 99, message: 'late' });
    expect(page.state.exportOutcome).toBe(null);
    expect(page.state.errorMessage).toBe('');
    expect(page.state.lastProgress).toBe(null);
  });

  it('a failing cancel leaves the export shown as running', async () => {
    const page = await startedExport({ cancel_job: () => { throw 'kill failed'; } });
    host.held.start_export[0].resolve({ jobId: 'job-1' });
    await flushPromises();
    await page.exportJob.cancelExport();
    expect(page.state.exporting).toBe(true);
    expect(page.state.notice).toBe('');
    host.emit('job-complete', { jobId: 'job-1', destination: '/out/a.jpg' });
    expect(page.state.exportOutcome.status).toBe('success');
  });

  it('reveals only a success and reports a failed reveal', async () => {
    const page = await startedExport({
      reveal_in_folder: () => { throw 'The exported panorama could not be found'; },
    });
    host.held.start_export[0].resolve({ jobId: 'job-1' });
    await flushPromises();
    host.emit('job-failed', { jobId: 'job-1', code: 'write_failed', message: 'Disk full' });
    await page.exportJob.revealExport();
    expect(host.commands('reveal_in_folder')).toHaveLength(0);
    page.exportJob.closeResult();
    page.exportJob.exportPanorama();
    await flushPromises();
    host.held.start_export[1].resolve({ jobId: 'job-2' });
    await flushPromises();
    host.emit('job-complete', { jobId: 'job-2', destination: '/out/p.jpg' });
    await page.exportJob.revealExport();
    expect(host.commands('reveal_in_folder')[0].args).toEqual({ path: '/out/p.jpg' });
    expect(page.state.exportOutcome.message).toBe(
      'The panorama was saved, but it could not be revealed: The exported panorama could not be found');
    expect(page.state.exportOutcome.status).toBe('success');
  });

  it('shows About with the version of each show-about', async () => {
    const page = await mountApp();
    host.emit('show-about', { version: '0.1.0' });
    await nextTick();
    expect(document.body.querySelector('.about-version').textContent).toBe('Version 0.1.0');
    host.emit('show-about', { version: '0.2.0' });
    await nextTick();
    expect(page.state.appVersion).toBe('0.2.0');
    expect(page.state.aboutOpen).toBe(true);
  });
});
