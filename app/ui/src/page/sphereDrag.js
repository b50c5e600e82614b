// Reframing by dragging on the stage: a plain drag turns yaw and pitch, a right-drag or one with
// Control or Command turns roll. Pointer moves are applied at most once per animation frame,
// always measured from where the drag began.
import { wrapDegrees } from '../stitcher.js';
import { RELEASE_DELAY_MS } from './preview.js';
import { useFrame } from './owned.js';

export function createSphereDrag(state, preview) {
  let anchor = null;
  let pendingPointer = null;
  // A drag start dropped a pending preview timer; the drag's end schedules it again.
  let droppedPreview = false;
  const frame = useFrame(applyDrag);

  function beginDrag(event) {
    if (!state.preview || state.rendering) return;
    if (preview.dropScheduled()) droppedPreview = true;
    const stage = event.currentTarget;
    try {
      stage?.setPointerCapture?.(event.pointerId);
    } catch {
      // A pointer that is already gone cannot be captured; the drag still works inside the stage.
    }
    state.dragMode = event.ctrlKey || event.metaKey || event.button === 2 ? 'roll' : 'pan';
    state.dragging = true;
    const width = stage?.getBoundingClientRect ? stage.getBoundingClientRect().width : 0;
    const sphere = state.settings.sphere;
    anchor = {
      x: event.clientX,
      y: event.clientY,
      yaw: sphere.yawDegrees,
      pitch: sphere.pitchDegrees,
      roll: sphere.rollDegrees,
      previewWidth: Math.max(1, width || 0),
    };
    event.preventDefault();
  }

  function trackDrag(event) {
    if (!anchor) return;
    pendingPointer = { x: event.clientX, y: event.clientY };
    frame.request();
  }

  function applyDrag() {
    const pointer = pendingPointer;
    if (!anchor || !pointer) return;
    pendingPointer = null;
    const dx = pointer.x - anchor.x;
    const dy = pointer.y - anchor.y;
    const sphere = state.settings.sphere;
    if (state.dragMode === 'roll') {
      sphere.rollDegrees = wrapDegrees(anchor.roll + (dx / anchor.previewWidth) * 180);
    } else {
      sphere.yawDegrees = wrapDegrees(anchor.yaw - 0.18 * dx);
      sphere.pitchDegrees = Math.min(89, Math.max(-89, anchor.pitch + 0.12 * dy));
    }
  }

  // A preview dropped by the drag's start must still run, or an edit made just before the drag
  // would never be rendered.
  function takeDroppedPreview() {
    const dropped = droppedPreview;
    droppedPreview = false;
    return dropped;
  }

  function finish() {
    frame.cancel();
    state.dragging = false;
    anchor = null;
    pendingPointer = null;
  }

  function endDrag(event) {
    if (!anchor) return;
    pendingPointer = { x: event.clientX, y: event.clientY };
    applyDrag();
    finish();
    if (takeDroppedPreview() || !state.deferDisplayRender) preview.schedulePreview(RELEASE_DELAY_MS);
  }

  function stopDrag() {
    finish();
    if (takeDroppedPreview()) preview.schedulePreview(RELEASE_DELAY_MS);
  }

  // The pair is gone: nothing of the drag may come back.
  function forget() {
    droppedPreview = false;
    stopDrag();
  }

  return { beginDrag, trackDrag, endDrag, stopDrag, forget };
}
