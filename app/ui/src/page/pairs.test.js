// Choosing, dropping, loading, swapping and removing a pair.
import { describe, expect, it, vi } from 'vitest';
import { flushPromises } from '@vue/test-utils';
import { nextTick } from 'vue';
import { neutralColor } from '../stitcher.js';
import {
  DOWN, UP, host, pairReply, previewReply, mountApp, loadedApp, usePageFixture,
} from '../testing/pageFixture.js';

usePageFixture();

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
