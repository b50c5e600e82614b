// Preview requests: collapsing, delays, and what the worker is asked to bake in.
import { describe, expect, it, vi } from 'vitest';
import { flushPromises } from '@vue/test-utils';
import { neutralColor } from '../stitcher.js';
import {
  DOWN, UP, host, previewReply, mountApp, loadedApp, usePageFixture,
} from '../testing/pageFixture.js';

usePageFixture();

describe('preview requests', () => {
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
