// Records, defaults and small helpers of the page. Pure functions only: the page's state lives in
// the modules of src/page/.

export const COLOR_KEYS = [
  'exposureEv', 'brightness', 'contrast', 'highlights', 'shadows', 'saturation',
  'vibrance', 'warmth', 'tint', 'clarity', 'sharpening', 'noiseReduction',
];

export const colorSliders = [
  { key: 'exposureEv', label: 'Exposure', min: -3, max: 3, step: 0.1, format: 'ev', exposure: true },
  { key: 'brightness', label: 'Brightness', min: -100, max: 100, step: 1, format: 'signed' },
  { key: 'contrast', label: 'Contrast', min: -100, max: 100, step: 1, format: 'signed' },
  { key: 'highlights', label: 'Highlights', min: -100, max: 100, step: 1, format: 'signed' },
  { key: 'shadows', label: 'Shadows', min: -100, max: 100, step: 1, format: 'signed' },
  { key: 'saturation', label: 'Saturation', min: -100, max: 100, step: 1, format: 'signed' },
  { key: 'vibrance', label: 'Vibrance', min: -100, max: 100, step: 1, format: 'signed' },
  { key: 'warmth', label: 'Warmth', min: -100, max: 100, step: 1, format: 'signed' },
  { key: 'tint', label: 'Tint', min: -100, max: 100, step: 1, format: 'signed' },
  { key: 'clarity', label: 'Clarity', min: -100, max: 100, step: 1, format: 'signed' },
];

export const detailSliders = [
  { key: 'sharpening', label: 'Sharpening' },
  { key: 'noiseReduction', label: 'Noise reduction' },
];

export const fallbackCapabilities = () => ({
  gpuBackend: 'desktop preview',
  rawSupport: false,
  outputFormats: ['jpg', 'png', 'tiff', 'dng'],
  maxOutputWidth: 20000,
});

export function neutralColor() {
  const color = { version: 2 };
  for (const key of COLOR_KEYS) color[key] = 0;
  return color;
}

export function defaultSettings() {
  return {
    presetId: 'dji-avata360',
    presetVersion: 2,
    renderProfileId: 'dji-avata360-natural-v1',
    outputWidth: 4096,
    fovDegrees: 194,
    seamFeatherDegrees: 4,
    up: { centerX: 0, centerY: 0, radiusScale: 1, yawDegrees: 0, rollDegrees: 0 },
    down: { centerX: 0, centerY: 0, radiusScale: 1, yawDegrees: 0, rollDegrees: 180 },
    sphere: { yawDegrees: 0, pitchDegrees: 0, rollDegrees: 0 },
    color: neutralColor(),
    autoAlign: true,
    exposureMatch: true,
    multibandLevels: 4,
  };
}

// The app writes values that are not finite as null; a null copied into the settings would make
// every later request fail its number check, so such values become 0.
function finiteOrZero(value) {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

export function copyColor(color) {
  const copy = { version: typeof color?.version === 'number' ? color.version : 2 };
  for (const key of COLOR_KEYS) copy[key] = finiteOrZero(color?.[key]);
  return copy;
}

export function copySphere(sphere) {
  return {
    yawDegrees: finiteOrZero(sphere?.yawDegrees),
    pitchDegrees: finiteOrZero(sphere?.pitchDegrees),
    rollDegrees: finiteOrZero(sphere?.rollDegrees),
  };
}

export function hasColorEdits(color) {
  return COLOR_KEYS.some((key) => Math.abs(color[key]) > 0.001);
}

export function deepCopy(value) {
  return JSON.parse(JSON.stringify(value));
}

// A path that starts with "/" comes from a POSIX system, where a backslash is an ordinary
// character of a file name; any other path (a drive letter, a share) may use either separator.
export function baseName(path) {
  const text = String(path);
  const slash = text.lastIndexOf('/');
  const cut = text.startsWith('/') ? slash : Math.max(slash, text.lastIndexOf('\\'));
  return cut < 0 ? text : text.slice(cut + 1);
}

// A role token stands at the start of the name or after "_", "-" or ".", and is followed by the
// end of the name or one of those separators.
const UP_TOKEN = /(?:^|[_.-])up(?=$|[_.-])/i;
const DOWN_TOKEN = /(?:^|[_.-])down(?=$|[_.-])/i;
const ANY_TOKEN = /(?:^|[_.-])(?:up|down)(?=$|[_.-])/gi;

export function hasUpToken(name) {
  return UP_TOKEN.test(name);
}

export function hasDownToken(name) {
  return DOWN_TOKEN.test(name);
}

export function stemWithoutRole(path) {
  let stem = baseName(path);
  const dot = stem.lastIndexOf('.');
  if (dot > 0) stem = stem.slice(0, dot);
  // The separator in front of a token goes with it; the one behind stays (lookahead).
  stem = stem.replace(ANY_TOKEN, '');
  return stem.replace(/^[_.-]+|[_.-]+$/g, '');
}

export function defaultExportName(upPath, downPath) {
  return stemWithoutRole(upPath) || stemWithoutRole(downPath) || 'Orbelune-sphere';
}

export function exportExtension(format) {
  return format === 'tiff' ? 'tif' : format;
}

export function formatLabel(format) {
  return format === 'jpg' ? 'JPEG' : String(format).toUpperCase();
}

export function formatSigned(value) {
  const rounded = Math.round(value); // halves go towards +infinity
  if (rounded === 0) return '0';
  return rounded > 0 ? `+${rounded}` : String(rounded);
}

export function formatEv(value) {
  // toFixed rounds the exact decimal value, an exact half away from zero.
  const digits = Math.abs(value).toFixed(1);
  const sign = value > 0 ? '+' : value < 0 ? '-' : '';
  return `${sign}${digits} EV`;
}

export function wrapDegrees(angle) {
  return (((angle + 180) % 360) + 360) % 360 - 180;
}

export function errorText(failure) {
  if (typeof failure === 'string') return failure;
  if (failure instanceof Error) return failure.message;
  return 'Unexpected error';
}

export function meanIso(pair) {
  if (!pair) return 0;
  const values = [pair.up?.iso, pair.down?.iso].filter(
    (iso) => typeof iso === 'number' && Number.isFinite(iso),
  );
  return values.length ? values.reduce((a, b) => a + b, 0) / values.length : 0;
}

export const IMAGE_EXTENSION = /\.(jpe?g|dng)$/i;

export function assignRoles(paths) {
  if (!Array.isArray(paths) || paths.length !== 2) {
    throw new Error('Choose exactly two JPG or DNG files.');
  }
  const up = paths.find((p) => hasUpToken(baseName(p)));
  const down = paths.find((p) => hasDownToken(baseName(p)));
  if (up !== undefined && down !== undefined && up !== down) {
    return { upPath: up, downPath: down, ambiguous: false };
  }
  return { upPath: paths[0], downPath: paths[1], ambiguous: true };
}

// Digit grouping of the web view's locale (4,096 in English); fractions stay (2,048.5).
export function formatGrouped(value) {
  return new Intl.NumberFormat(undefined, { maximumFractionDigits: 3 }).format(Number(value));
}

// The line under a source's file name: 4,000 × 3,000 · 16-bit DNG · ISO 200 · Base +0.5 EV.
export function sourceDetailLine(source) {
  const parts = [
    `${formatGrouped(source.width)} × ${formatGrouped(source.height)}`,
    `${source.bitDepth}-bit ${String(source.format).toUpperCase()}`,
  ];
  if (typeof source.iso === 'number' && Number.isFinite(source.iso) && source.iso !== 0) {
    parts.push(`ISO ${Math.round(source.iso)}`);
  }
  if (typeof source.baselineExposureEv === 'number') {
    parts.push(`Base ${formatEv(source.baselineExposureEv)}`);
  }
  return parts.join(' · ');
}

// An angle of the read-out under the stage: whole degrees, halves upwards, no plus sign.
export function wholeDegrees(value) {
  const rounded = Math.round(Number(value));
  return Object.is(rounded, -0) || Number.isNaN(rounded) ? 0 : rounded;
}

// An angle beside its slider: exactly one decimal.
export function oneDecimal(value) {
  const number = Number(value);
  return Number.isFinite(number) ? number.toFixed(1) : '0.0';
}

export const NATURAL_PROFILE = 'dji-avata360-natural-v1';

// Decimals a number field shows: as many as its step has (0.001 → 3, 0.5 → 1, 2 → 0).
export function stepDecimals(step) {
  const text = String(step);
  const dot = text.indexOf('.');
  return dot < 0 ? 0 : text.length - dot - 1;
}

// A number field's text: the value rounded to its step's decimals without trailing zeros, so a
// dragged roll of 44.88778… reads 44.9; the state keeps the full value.
export function formatStepValue(value, step) {
  const number = Number(value);
  if (!Number.isFinite(number)) return '';
  const rounded = Number(number.toFixed(stepDecimals(step)));
  return String(Object.is(rounded, -0) ? 0 : rounded);
}

// What a number field's entry means: a finite number, or null for an empty or partial entry,
// which must never reach the settings.
export function parseEntry(text) {
  const trimmed = String(text ?? '').trim();
  if (trimmed === '') return null;
  const number = Number(trimmed);
  return Number.isFinite(number) ? number : null;
}
