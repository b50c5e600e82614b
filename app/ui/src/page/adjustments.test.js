// The colour buttons and the reset to the preset.
import { describe, expect, it, vi } from 'vitest';
import { flushPromises } from '@vue/test-utils';
import { neutralColor } from '../stitcher.js';
import {
  host, previewReply, loadedApp, usePageFixture,
} from '../testing/pageFixture.js';

usePageFixture();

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
