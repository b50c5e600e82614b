// The colour buttons (Auto, Undo Auto, Reset Color) and the reset of the whole calibration.
import { copyColor, defaultSettings, neutralColor } from '../stitcher.js';
import { applySuggestedSphere } from './pairs.js';

export function createAdjustments(state, preview) {
  function applyAutoColor() {
    const suggested = state.preview?.suggestedColor;
    if (!suggested) return;
    state.colorUndo = copyColor(state.settings.color);
    state.settings.color = copyColor(suggested);
    state.adjustmentsOpen = true;
    preview.scheduleIfBaked();
  }

  function undoAutoColor() {
    if (!state.colorUndo) return;
    state.settings.color = copyColor(state.colorUndo);
    state.colorUndo = null;
    preview.scheduleIfBaked();
  }

  function resetColor() {
    state.settings.color = neutralColor();
    state.colorUndo = null;
    preview.scheduleIfBaked();
  }

  function resetToPreset() {
    const width = state.settings.outputWidth;
    state.settings = defaultSettings();
    state.settings.outputWidth = width;
    applySuggestedSphere(state);
    state.colorUndo = null;
    preview.schedulePreview(0);
  }

  return { applyAutoColor, undoAutoColor, resetColor, resetToPreset };
}
