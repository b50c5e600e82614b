// Reframing by dragging on the stage.
import { describe, expect, it, vi } from 'vitest';
import { flushPromises } from '@vue/test-utils';
import {
  host, previewReply, loadedApp, stageElement, pointer, usePageFixture,
} from '../testing/pageFixture.js';

usePageFixture();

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
