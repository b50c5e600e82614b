import { describe, expect, it } from 'vitest';
import { canvasSize, detailUniform, isPowerOfTwo, noiseReductionForIso, profileFactor } from './previewMath.js';
import { detailPassImage, sourcePosition } from './referenceModel.js';
import { neutralColor } from '../stitcher.js';

const color = (values = {}) => ({ ...neutralColor(), ...values });

describe('canvas sizing', () => {
  it.each([
    [0, 0, 1, { cssWidth: 1, cssHeight: 0.5, backingWidth: 2, backingHeight: 1 }],
    [1000, 300, 1, { cssWidth: 600, cssHeight: 300, backingWidth: 600, backingHeight: 300 }],
    [1000, 300, 3, { cssWidth: 600, cssHeight: 300, backingWidth: 1024, backingHeight: 512 }],
    [800, 600, 2, { cssWidth: 800, cssHeight: 400, backingWidth: 1024, backingHeight: 512 }],
    [1023, 600, 1, { cssWidth: 1023, cssHeight: 511.5, backingWidth: 1023, backingHeight: 512 }],
    [300.4, 400, 0, { cssWidth: 300.4, cssHeight: 150.2, backingWidth: 300, backingHeight: 150 }],
    [500, 400, undefined, { cssWidth: 500, cssHeight: 250, backingWidth: 500, backingHeight: 250 }],
  ])('host %s x %s at ratio %s', (w, h, ratio, expected) => {
    expect(canvasSize(w, h, ratio)).toEqual(expected);
  });
});

describe('detail uniform', () => {
  it.each([
    [50, 0], [100, 0], [250, 5], [400, 10], [1000, 17.5], [1600, 25], [2400, 32.5], [3200, 40],
    [6400, 40], [NaN, 0], [Infinity, 0],
  ])('noise reduction for ISO %s is %s', (iso, value) => {
    expect(noiseReductionForIso(iso)).toBeCloseTo(value, 12);
  });

  it.each([
    ['natural, clarity 100', 1, { clarity: 100 }, 100, [100, 25, 0]],
    ['natural, clarity -100', 1, { clarity: -100 }, 100, [-85, 25, 0]],
    ['natural, sharpening -100', 1, { sharpening: -100 }, 100, [15, 0, 0]],
    ['natural, noise 100 at ISO 1600', 1, { noiseReduction: 100 }, 1600, [15, 25, 100]],
    ['natural at ISO 400', 1, {}, 400, [15, 25, 10]],
    ['neutral, negatives', 0, { sharpening: -40, noiseReduction: -10 }, 1600, [0, 0, 0]],
  ])('%s', (_name, profile, values, iso, expected) => {
    expect(detailUniform(color(values), profile, iso)).toEqual(expected);
  });

  it.each([
    ['dji-avata360-natural-v1', 1], ['neutral-v1', 0], ['DJI-avata360-natural-v1', 0],
    ['dji-avata360-natural-v1 ', 0], ['', 0],
  ])('profile %j gives %s', (id, factor) => {
    expect(profileFactor(id)).toBe(factor);
  });

  it.each([[1024, true], [512, true], [1, true], [1000, false], [0, false], [768, false]])(
    'isPowerOfTwo(%s) is %s', (n, result) => expect(isPowerOfTwo(n)).toBe(result));
});

describe('rotation model', () => {
  it.each([
    ['no rotation', 0, 0, 0, 0.3, 0.6, 0.3, 0.6],
    ['yaw +90', 90, 0, 0, 0.5, 0.5, 0.75, 0.5],
    ['yaw -90', -90, 0, 0, 0.5, 0.5, 0.25, 0.5],
    ['yaw 180', 180, 0, 0, 0.5, 0.5, 0, 0.5],
    ['yaw 360', 360, 0, 0, 0.3, 0.6, 0.3, 0.6],
    ['pitch +45', 0, 45, 0, 0.5, 0.5, 0.5, 0.75],
    ['pitch -45', 0, -45, 0, 0.5, 0.5, 0.5, 0.25],
    ['roll +90 left quarter', 0, 0, 90, 0.25, 0.5, null, 0],
    ['roll +90 right quarter', 0, 0, 90, 0.75, 0.5, null, 1],
  ])('%s', (_name, yaw, pitch, roll, u, v, s, t) => {
    const p = sourcePosition(u, v, yaw, pitch, roll);
    if (s !== null) expect(Math.min(Math.abs(p.s - s), 1 - Math.abs(p.s - s))).toBeLessThan(1e-9);
    expect(p.t).toBeCloseTo(t, 9);
  });
});

function greyImage(width, height, valueAt) {
  const pixels = new Uint8Array(width * height * 3);
  for (let y = 0; y < height; y += 1) {
    for (let x = 0; x < width; x += 1) pixels.fill(valueAt(x, y), (y * width + x) * 3, (y * width + x) * 3 + 3);
  }
  return pixels;
}
const grey = (pixels, width, x, y) => pixels[(y * width + x) * 3];

describe('detail pass model', () => {
  it.each([[[0, 0, 0]], [[100, 100, 100]], [[-100, 0, 50]]])('uniform image unchanged at %j', (detail) => {
    const image = greyImage(8, 4, () => 77);
    expect(Array.from(detailPassImage(image, 8, 4, detail))).toEqual(Array.from(image));
  });

  it.each([[0, 112], [50, 110], [100, 107]])('single bright pixel at noise reduction %s', (nr, value) => {
    const image = greyImage(9, 9, (x, y) => (x === 4 && y === 4 ? 112 : 100));
    expect(grey(detailPassImage(image, 9, 9, [0, 0, nr]), 9, 4, 4)).toBe(value);
  });

  it.each([89, 100])('a small bright peak stays a peak at sharpening %s', (sharpening) => {
    // At full sharpening 1 + 4 x weight falls below 0.25 here; a 0.25 floor would make a dip.
    const image = greyImage(9, 9, (x, y) => (x === 4 && y === 4 ? 130 : 128));
    expect(grey(detailPassImage(image, 9, 9, [0, sharpening, 0]), 9, 4, 4)).toBeGreaterThanOrEqual(130);
  });

  const columns = (x) => (x < 6 ? 124 : x === 6 ? 149 : 231);
  it.each([
    [0, [124, 141, 231]],
    [100, [122, 133, 236]],
  ])('column edge at sharpening %s', (sharpening, [left, middle, right]) => {
    const image = greyImage(14, 4, columns);
    const out = detailPassImage(image, 14, 4, [0, sharpening, 0]);
    expect([grey(out, 14, 5, 1), grey(out, 14, 6, 1), grey(out, 14, 7, 1)]).toEqual([left, middle, right]);
    expect(grey(out, 14, 3, 1)).toBe(124);
    expect(grey(out, 14, 10, 1)).toBe(231);
  });

  it.each([
    [100, 110, 100, 97], [100, 110, -100, 103], [50, 200, 100, 50], [50, 200, -100, 50],
  ])('checkerboard %s/%s at clarity %s turns the low pixels into %s', (low, high, clarity, value) => {
    const image = greyImage(8, 8, (x, y) => ((x + y) % 2 ? high : low));
    expect(grey(detailPassImage(image, 8, 8, [clarity, 0, 0]), 8, 2, 2)).toBe(value);
  });

  it('wraps left and right and repeats the edge rows', () => {
    // A bright first column: its left neighbour is the last column.
    const image = greyImage(8, 4, (x) => (x === 0 ? 231 : 124));
    const out = detailPassImage(image, 8, 4, [0, 100, 0]);
    expect(grey(out, 8, 7, 0)).toBe(grey(out, 8, 1, 0));
    expect(grey(out, 8, 7, 0)).toBeLessThan(124);
    expect(grey(out, 8, 3, 0)).toBe(124);
  });
});
