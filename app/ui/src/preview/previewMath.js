// Pure helpers of the sphere preview canvas.

export const NATURAL_PROFILE_ID = 'dji-avata360-natural-v1';
export const MAX_BACKING_WIDTH = 1024;

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

// The largest 2:1 rectangle that fits the host, and its backing store (at most 2 device pixels
// per CSS pixel and 1024 pixels wide).
export function canvasSize(hostWidth, hostHeight, devicePixelRatio) {
  const w = Number.isFinite(hostWidth) ? hostWidth : 0;
  const h = Number.isFinite(hostHeight) ? hostHeight : 0;
  const cssWidth = Math.max(1, Math.min(w, 2 * h));
  const cssHeight = cssWidth / 2;
  const ratio = Number.isFinite(devicePixelRatio) && devicePixelRatio > 0
    ? Math.min(devicePixelRatio, 2) : 1;
  const backingWidth = Math.max(2, Math.min(MAX_BACKING_WIDTH, Math.round(cssWidth * ratio)));
  const backingHeight = Math.max(1, Math.round(backingWidth / 2));
  return { cssWidth, cssHeight, backingWidth, backingHeight };
}

// The natural profile's noise reduction for the pair's mean ISO.
export function noiseReductionForIso(iso) {
  if (!Number.isFinite(iso) || iso <= 100) return 0;
  if (iso <= 400) return ((iso - 100) / 300) * 10;
  if (iso <= 1600) return 10 + ((iso - 400) / 1200) * 15;
  if (iso <= 3200) return 25 + ((iso - 1600) / 1600) * 15;
  return 40;
}

export function profileFactor(renderProfileId) {
  return renderProfileId === NATURAL_PROFILE_ID ? 1 : 0;
}

// Clarity, sharpening and noise reduction for the detail pass, profile offsets included.
export function detailUniform(color, profile, iso) {
  return [
    clamp(15 * profile + color.clarity, -100, 100),
    clamp(25 * profile + color.sharpening, 0, 100),
    clamp(profile * noiseReductionForIso(iso) + color.noiseReduction, 0, 100),
  ];
}

export function isPowerOfTwo(n) {
  return Number.isInteger(n) && n > 0 && (n & (n - 1)) === 0;
}
