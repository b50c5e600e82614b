// Preview requests: one in flight at a time, later asks collapse into one re-run, and edits wait
// for a pause before they ask. While the canvas renders orientation and colour itself, the worker
// gets them neutral and its preview need not be redone for them.
import { computed } from 'vue';
import * as host from '../host.js';
import { deepCopy, errorText, neutralColor } from '../stitcher.js';
import { clearMessages } from './state.js';
import { useTimer } from './owned.js';

export const DEFAULT_DELAY_MS = 350;
export const RELEASE_DELAY_MS = 80;

export function createPreview(state) {
  const timer = useTimer();
  let queued = false;

  const previewSrc = computed(() =>
    state.preview ? `${host.convertFileSrc(state.preview.path)}?v=${state.previewVersion}` : '',
  );

  function schedulePreview(delay = DEFAULT_DELAY_MS) {
    timer.start(requestPreview, delay);
  }

  // Drops a pending request; true when there was one.
  function dropScheduled() {
    return timer.stop();
  }

  function reset() {
    timer.stop();
    queued = false;
  }

  async function requestPreview() {
    if (!state.pair) return;
    if (state.rendering) {
      queued = true;
      return;
    }
    state.rendering = true;
    // The previous run's last message ("Preview ready") must not stand beside this run's spinner;
    // an export's progress stays, its dialog shows it.
    if (!state.exporting) state.lastProgress = null;
    clearMessages(state);
    const pairId = state.pair.pairId;
    const deferDisplayRender = state.deferDisplayRender;
    const settings = deepCopy(state.settings);
    if (deferDisplayRender) {
      settings.sphere = { yawDegrees: 0, pitchDegrees: 0, rollDegrees: 0 };
      settings.color = neutralColor();
    }
    try {
      const reply = await host.invoke('render_preview', { pairId, settings, deferDisplayRender });
      // A newer load may have replaced the pair meanwhile; its preview is not this one.
      if (state.pair && state.pair.pairId === pairId) {
        state.preview = reply;
        state.previewVersion += 1;
      }
    } catch (failure) {
      state.errorMessage = errorText(failure);
    } finally {
      state.rendering = false;
      if (queued) {
        queued = false;
        schedulePreview(0);
      }
    }
  }

  // Edits the canvas shows by itself ask nothing of the worker; once the canvas is gone the
  // worker bakes them in, shortly after the edit.
  function scheduleIfBaked() {
    if (!state.deferDisplayRender) schedulePreview(RELEASE_DELAY_MS);
  }

  function onCanvasReady() {
    state.deferDisplayRender = true;
  }

  function onCanvasUnavailable() {
    state.deferDisplayRender = false;
    schedulePreview(0);
  }

  return {
    previewSrc, requestPreview, schedulePreview, scheduleIfBaked, dropScheduled, reset,
    onCanvasReady, onCanvasUnavailable,
    onOrientationChange: scheduleIfBaked,
    onAdjustmentChange: scheduleIfBaked,
  };
}
