import { describe, expect, it } from 'vitest';
import {
  assignRoles, baseName, copyColor, defaultExportName, defaultSettings, errorText,
  exportExtension, formatEv, formatLabel, formatSigned, hasColorEdits, hasDownToken, hasUpToken,
  meanIso, neutralColor, oneDecimal, parseEntry, formatStepValue, sourceDetailLine, stemWithoutRole,
  stepDecimals, wholeDegrees, wrapDegrees,
} from './stitcher.js';
// Digit grouping follows the locale; the Chromium suites pin it and check the grouped texts.

describe('role tokens', () => {
  it.each([
    ['DJI_0001_UP.JPG', true, false],
    ['DJI_0001_down.jpg', false, true],
    ['UP_DJI.jpg', true, false],
    ['up.jpg', true, false],
    ['x-Up-y.dng', true, false],
    ['backup.jpg', false, false],
    ['UPPER.jpg', false, false],
    ['markdown.jpg', false, false],
    ['cup_up', true, false],
    ['up_down.jpg', true, true],
  ])('%s holds UP %s, DOWN %s', (name, up, down) => {
    expect(hasUpToken(name)).toBe(up);
    expect(hasDownToken(name)).toBe(down);
  });
});

describe('names', () => {
  it.each([
    ['C:\\photos\\DJI_0001_UP.JPG', 'DJI_0001'],
    ['/home/a/UP_DJI.jpg', 'DJI'],
    ['up.jpg', ''],
    ['.jpg', 'jpg'],
    ['x_up_down_y.dng', 'x_y'],
    ['trip_down.jpg', 'trip'],
    ['a.b_UP.jpeg', 'a.b'],
  ])('stemWithoutRole(%s) is "%s"', (path, stem) => {
    expect(stemWithoutRole(path)).toBe(stem);
  });

  it.each([
    ['UP.jpg', 'DOWN.jpg', 'Orbelune-sphere'],
    ['UP.jpg', 'trip_down.jpg', 'trip'],
    ['DJI_0001_UP.JPG', 'DJI_0001_DOWN.JPG', 'DJI_0001'],
  ])('defaultExportName(%s, %s) is %s', (up, down, name) => {
    expect(defaultExportName(up, down)).toBe(name);
  });

  it.each([
    ['C:\\out/x\\DJI.jpg', 'DJI.jpg'],
    ['\\\\server\\share\\a_UP.jpg', 'a_UP.jpg'],
    ['plain', 'plain'],
    ['/home/a/photos/DJI.jpg', 'DJI.jpg'],
    // On a POSIX system a backslash belongs to the file name.
    ['/home/a\\b_DOWN.jpg', 'a\\b_DOWN.jpg'],
    ['/x\\y/z\\w.jpg', 'z\\w.jpg'],
  ])('baseName(%s) is %s', (path, name) => {
    expect(baseName(path)).toBe(name);
  });

  it('keeps a POSIX backslash in the default export name', () => {
    expect(defaultExportName('/p/a\\b_UP.jpg', '/p/a\\b_DOWN.jpg')).toBe('a\\b');
  });

  it.each([
    ['jpg', 'jpg', 'JPEG'], ['png', 'png', 'PNG'], ['tiff', 'tif', 'TIFF'], ['dng', 'dng', 'DNG'],
  ])('format %s: extension %s, label %s', (format, extension, label) => {
    expect(exportExtension(format)).toBe(extension);
    expect(formatLabel(format)).toBe(label);
  });
});

describe('formatters', () => {
  it.each([
    [-0.4, '0'], [0.5, '+1'], [-12.5, '-12'], [-2.5, '-2'], [2.5, '+3'], [0, '0'], [-0.5, '0'],
    [99.6, '+100'], [-3, '-3'],
  ])('formatSigned(%s) is %s', (value, text) => {
    expect(formatSigned(value)).toBe(text);
  });

  it.each([
    [0.04, '+0.0 EV'], [-0.04, '-0.0 EV'], [1.25, '+1.3 EV'], [-1.25, '-1.3 EV'], [-3, '-3.0 EV'],
    [0, '0.0 EV'], [0.05, '+0.1 EV'], [2.96, '+3.0 EV'],
  ])('formatEv(%s) is %s', (value, text) => {
    expect(formatEv(value)).toBe(text);
  });

  it.each([
    [180, -180], [-180, -180], [-190, 170], [190, -170], [359, -1], [540, -180], [0, 0], [-181, 179],
  ])('wrapDegrees(%s) is %s', (angle, wrapped) => {
    expect(wrapDegrees(angle)).toBe(wrapped);
  });

  it.each([
    ['a text', 'a text'], [new Error('broken'), 'broken'], [42, 'Unexpected error'],
    [null, 'Unexpected error'], [{ message: 7 }, 'Unexpected error'],
  ])('errorText(%s) is %s', (failure, text) => {
    expect(errorText(failure)).toBe(text);
  });
});

describe('records', () => {
  it('hands out independent defaults', () => {
    const a = defaultSettings();
    const b = defaultSettings();
    a.sphere.yawDegrees = 10;
    a.color.tint = 5;
    a.down.rollDegrees = 0;
    expect(b.sphere.yawDegrees).toBe(0);
    expect(b.color.tint).toBe(0);
    expect(b.down.rollDegrees).toBe(180);
    const n = neutralColor();
    n.exposureEv = 1;
    expect(neutralColor().exposureEv).toBe(0);
    expect(b).toMatchObject({ presetId: 'dji-avata360', presetVersion: 2, outputWidth: 4096,
      renderProfileId: 'dji-avata360-natural-v1', fovDegrees: 194, seamFeatherDegrees: 4,
      autoAlign: true, exposureMatch: true, multibandLevels: 4 });
  });

  it.each([
    [0.001, false], [0.0011, true], [-0.0011, true],
  ])('hasColorEdits with tint %s is %s', (tint, edited) => {
    expect(hasColorEdits({ ...neutralColor(), tint })).toBe(edited);
  });

  it('copies null and missing colour values as 0', () => {
    const copy = copyColor({ version: 2, exposureEv: null, warmth: 12 });
    expect(copy.exposureEv).toBe(0);
    expect(copy.warmth).toBe(12);
    expect(copy.noiseReduction).toBe(0);
    expect(Object.values(copy).every(Number.isFinite)).toBe(true);
  });

  it.each([
    [{ up: { iso: 100 }, down: { iso: null } }, 100],
    [{ up: { iso: 100 }, down: { iso: 400 } }, 250],
    [{ up: { iso: null }, down: { iso: null } }, 0],
    [null, 0],
  ])('meanIso of %j is %s', (pair, iso) => {
    expect(meanIso(pair)).toBe(iso);
  });
});

describe('assignRoles', () => {
  it.each([
    [['DJI_0001_DOWN.JPG', 'DJI_0001_UP.JPG'], 'DJI_0001_UP.JPG', 'DJI_0001_DOWN.JPG', false],
    [['a.jpg', 'b.jpg'], 'a.jpg', 'b.jpg', true],
    [['a_up.jpg', 'b_up.jpg'], 'a_up.jpg', 'b_up.jpg', true],
    [['none.jpg', 'x_up_down.jpg'], 'none.jpg', 'x_up_down.jpg', true],
    [['/d/UP/x_down.jpg', '/d/DOWN/y_up.jpg'], '/d/DOWN/y_up.jpg', '/d/UP/x_down.jpg', false],
  ])('%j', (paths, up, down, ambiguous) => {
    expect(assignRoles(paths)).toEqual({ upPath: up, downPath: down, ambiguous });
  });

  it('refuses anything but two paths', () => {
    expect(() => assignRoles(['a.jpg'])).toThrow('Choose exactly two JPG or DNG files.');
  });
});

describe('view formatting', () => {
  it.each([
    [{ width: 400, height: 300, bitDepth: 16, format: 'dng', iso: 200, baselineExposureEv: 0.5 },
      '400 × 300 · 16-bit DNG · ISO 200 · Base +0.5 EV'],
    [{ width: 400, height: 300, bitDepth: 8, format: 'jpeg', iso: null, baselineExposureEv: null },
      '400 × 300 · 8-bit JPEG'],
    [{ width: 10, height: 10, bitDepth: 8, format: 'jpeg', iso: 0, baselineExposureEv: 0 },
      '10 × 10 · 8-bit JPEG · Base 0.0 EV'],
    [{ width: 10, height: 10, bitDepth: 8, format: 'jpeg', iso: 99.5, baselineExposureEv: -0.04 },
      '10 × 10 · 8-bit JPEG · ISO 100 · Base -0.0 EV'],
  ])('source detail line %#', (source, line) => {
    expect(sourceDetailLine(source)).toBe(line);
  });

  it.each([
    [12.46, 12, '12.5'], [-12.5, -12, '-12.5'], [-0.4, 0, '-0.4'], [0.5, 1, '0.5'], ['', 0, '0.0'],
  ])('angle %j reads %j whole and %j beside its slider', (value, whole, decimal) => {
    expect(wholeDegrees(value)).toBe(whole);
    expect(oneDecimal(value)).toBe(decimal);
  });
});

describe('number field texts', () => {
  it.each([
    [44.88778054862837, 0.1, '44.9'],
    [-0.30000305, 0.1, '-0.3'],
    [-0.04, 0.1, '0'],
    [194, 0.1, '194'],
    [0.0125, 0.001, '0.013'],
    [4.25, 0.5, '4.3'],
    [7680.6, 2, '7681'],
    [4, 1, '4'],
    [Number.NaN, 0.1, ''],
  ])('%s with step %s reads %s', (value, step, text) => {
    expect(formatStepValue(value, step)).toBe(text);
  });

  it.each([[0.001, 3], [0.1, 1], [0.5, 1], [1, 0], [2, 0], [256, 0]])(
    'step %s has %i decimals', (step, decimals) => {
      expect(stepDecimals(step)).toBe(decimals);
    });

  it.each([
    ['12.5', 12.5], [' -3 ', -3], ['0', 0], ['', null], ['-', null], ['1e', null], ['abc', null],
    [null, null], ['Infinity', null],
  ])('entry %j means %j', (text, value) => {
    expect(parseEntry(text)).toBe(value);
  });
});
