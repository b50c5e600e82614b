// The preview canvas alone in Chromium: real WebGL, pixels read back from the drawing buffer and
// compared with the reference model, the worker's golden colour table and tables of known values.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { build } from 'vite';
import vue from '@vitejs/plugin-vue';
import { encodePng, glInitScript, imageFrom, launchBrowser, serveFixtures, servePage } from './support.js';
import { detailPassImage, sourcePosition } from '../../src/preview/referenceModel.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const W = 512;
const H = 256;

// The worker's colour stage on chosen inputs, written by stitch-core/testing/make_color_golden:
// the colour pass must grade every 8-bit input of it as the worker does.
const golden = JSON.parse(fs.readFileSync(
  path.join(here, '../../../../stitch-core/testing/color_golden.json'), 'utf8'));
const goldenCase = (name) => golden.cases.find((c) => c.name === name);

const fixtures = new Map();
const uniform = (name, rgb) => fixtures.set(name, encodePng(64, 32, imageFrom(64, 32, () => rgb)));
uniform('grey128.png', [128, 128, 128]);
uniform('warm.png', [200, 120, 40]);
uniform('blue.png', [30, 60, 220]);
fixtures.set('npot.png', encodePng(96, 48, imageFrom(96, 48, () => [90, 90, 90])));

// Longitude coded as a sine/cosine pair in red and blue, latitude in green.
const TAU = 2 * Math.PI;
fixtures.set('directions.png', encodePng(256, 128, imageFrom(256, 128, (x, y) => {
  const s = (x + 0.5) / 256;
  const t = 1 - (y + 0.5) / 128;
  return [Math.round(128 + 127 * Math.sin(TAU * s)), Math.round(255 * t),
    Math.round(128 + 127 * Math.cos(TAU * s))];
})));

const greyAt = (fn) => imageFrom(W, H, (x, y) => { const v = fn(x, y); return [v, v, v]; });
const patterns = {
  spot: greyAt((x, y) => (x === 200 && y === 100 ? 112 : 100)),
  peak: greyAt((x, y) => (x === 200 && y === 100 ? 130 : 128)),
  columns: greyAt((x) => (x < 250 ? 124 : x === 250 ? 149 : 231)),
  checker: greyAt((x, y) => ((x + y) % 2 ? 110 : 100)),
  // Bands of 64 rows at the top and bottom, a bright first column between them.
  wrap: greyAt((x, y) => (y < 64 ? 160 : y >= H - 64 ? 90 : x === 0 ? 231 : 124)),
};
for (const [name, pixels] of Object.entries(patterns)) fixtures.set(`${name}.png`, encodePng(W, H, pixels));

const NATURAL = 'dji-avata360-natural-v1';
const NEUTRAL = 'neutral-v1';
// One row per case of the table that has 8-bit pixels: its source holds them as vertical stripes
// of equal width (one pixel: a uniform source), which the unturned view shows where they are.
// Row: name, source, colour, profile, base exposure, [input, expected] per stripe.
const goldenSources = new Map();
const colourTable = golden.cases.filter((c) => c.pixels.some((p) => p.inputRgb8)).map((c) => {
  const { natural, baseExposureEv, saturationOffset, vibranceOffset } = c.renderParams;
  // The page knows only the natural profile's fixed offsets.
  if (natural && (saturationOffset !== 4 || vibranceOffset !== 12)) throw new Error(`offsets of ${c.name}`);
  const stripes = c.pixels.filter((p) => p.inputRgb8).map((p) => [p.inputRgb8, p.expectedRgb8]);
  // Cases with the same inputs share a source, so the table needs only a few loads.
  const inputs = stripes.map(([input]) => input.join(' ')).join(', ');
  if (!goldenSources.has(inputs)) goldenSources.set(inputs, `golden-${goldenSources.size}.png`);
  const name = goldenSources.get(inputs);
  fixtures.set(name, encodePng(W, 32, imageFrom(W, 32, (x) => stripes[Math.floor((x * stripes.length) / W)][0])));
  return [c.name, name, c.color, natural ? NATURAL : NEUTRAL, baseExposureEv, stripes];
});
// What the page adds of its own: another profile text grades as neutral, and the base exposure
// counts on the neutral profile too (the worker reports it only with the natural one).
const exposureRow = colourTable.find(([name]) => name === 'exposure +1');
const [[greyIn, greyExposed]] = exposureRow[5];
colourTable.push(
  ['other profile text', exposureRow[1], {}, 'dji-avata360-natural-v2', 0, [[greyIn, greyIn]]],
  ['base exposure +1', exposureRow[1], {}, NEUTRAL, 1, [[greyIn, greyExposed]]],
);

let harnessDir;
let pageServer;
let fixtureServer;
let browser;
let page;
let fixtureBase;

beforeAll(async () => {
  harnessDir = fs.mkdtempSync(path.join(os.tmpdir(), 'orb-harness-'));
  await build({
    root: path.join(here, 'harness'), configFile: false, logLevel: 'warn', plugins: [vue()],
    build: { outDir: harnessDir, emptyOutDir: true },
  });
  pageServer = await servePage(harnessDir);
  fixtureServer = await serveFixtures(fixtures);
  fixtureBase = `http://127.0.0.1:${fixtureServer.port}`;
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await pageServer?.close();
  await fixtureServer?.close();
  if (harnessDir) fs.rmSync(harnessDir, { recursive: true, force: true });
});

async function openHarness(options = {}) {
  page?.isClosed() === false && (await page.close());
  page = await browser.context.newPage();
  await page.addInitScript(glInitScript(options));
  await page.goto(`http://127.0.0.1:${pageServer.port}/index.html`);
  await page.waitForFunction(() => window.__harness !== undefined);
}

const src = (name, mode = 'cors', query = '') => `${fixtureBase}/${mode}/${name}${query}`;
const events = () => page.evaluate(() => window.__harness.events.slice());
const mode = () => page.getAttribute('.sphere-preview-host', 'data-webgl');

async function setProps(values) {
  await page.evaluate((v) => {
    const { props, neutralColor } = window.__harness;
    const { color, ...rest } = v;
    Object.assign(props, rest);
    if (color) props.color = { ...neutralColor(), ...color };
  }, values);
}

let loads = 0;
async function load(name, values = {}) {
  const before = (await events()).filter((e) => e === 'ready').length;
  loads += 1;
  await setProps({ ...values, src: src(name, 'cors', `?n=${loads}`) });
  await page.waitForFunction((n) => window.__harness.events.filter((e) => e === 'ready').length > n, before);
}

async function read() {
  return page.evaluate(async () => {
    await new Promise((r) => requestAnimationFrame(() => r()));
    return window.__readCanvas(document.querySelector('.sphere-preview-host canvas'));
  });
}

const pixel = (image, x, y) => image.rgb.slice((y * image.width + x) * 3, (y * image.width + x) * 3 + 3);

describe('preview canvas in Chromium', () => {
  beforeEach(async () => {
    await openHarness();
  });

  it('really has WebGL', async () => {
    const info = await page.evaluate(() => {
      const canvas = document.createElement('canvas');
      const gl = canvas.getContext('webgl');
      return gl ? gl.getParameter(gl.VERSION) : null;
    });
    expect(info).toMatch(/WebGL 1/);
    expect(await mode()).toBe('ready');
    const size = await page.evaluate(() => {
      const c = document.querySelector('.sphere-preview-host canvas');
      return [c.width, c.height, c.style.width, c.style.height];
    });
    expect(size).toEqual([W, H, `${W}px`, `${H}px`]);
  });

  // One test per source, so each loads once.
  const sources = [...new Set(colourTable.map((row) => row[1]))];
  it.each(sources.map((source) => [colourTable.find((row) => row[1] === source)[0], source]))(
    'grades the source of %j through both passes as the golden table says', async (_first, source) => {
    await load(source, { color: {}, renderProfileId: NEUTRAL, baseExposureEv: 0 });
    for (const [name, , color, profile, base, stripes] of colourTable.filter((row) => row[1] === source)) {
      await setProps({ color, renderProfileId: profile, baseExposureEv: base });
      const image = await read();
      // A uniform source is read at the centre and two corners, stripes at their centres.
      const points = stripes.length === 1 ? [[W / 2, H / 2, 0], [0, 0, 0], [W - 1, H - 1, 0]]
        : stripes.flatMap((_, k) => [H / 2, H / 4].map((y) => [Math.floor(((k + 0.5) * W) / stripes.length), y, k]));
      for (const [x, y, k] of points) {
        const expected = stripes[k][1];
        const got = pixel(image, x, y);
        got.forEach((v, i) => expect(Math.abs(v - expected[i]), `${name} at ${x},${y}: ${got}`).toBeLessThanOrEqual(1));
      }
    }
  });

  function decode([r, g, b]) {
    const s = Math.atan2((r - 128) / 127, (b - 128) / 127) / TAU;
    return { s: s - Math.floor(s), t: g / 255 };
  }
  const ringDistance = (a, b) => Math.min(Math.abs(a - b), 1 - Math.abs(a - b));

  it.each([
    ['yaw +90', { yawDegrees: 90 }, [[0.5, 0.5, 0.75, 0.5]]],
    ['yaw -90', { yawDegrees: -90 }, [[0.5, 0.5, 0.25, 0.5]]],
    ['yaw 180', { yawDegrees: 180 }, [[0.5, 0.5, 0, 0.5]]],
    ['yaw 360', { yawDegrees: 360 }, [[0.5, 0.5, 0.5, 0.5], [0.3, 0.7, 0.3, 0.7]]],
    ['pitch +45', { pitchDegrees: 45 }, [[0.5, 0.5, 0.5, 0.75]]],
    ['pitch -45', { pitchDegrees: -45 }, [[0.5, 0.5, 0.5, 0.25]]],
    ['roll +90', { rollDegrees: 90 }, [[0.25, 0.5, null, 0], [0.75, 0.5, null, 1]]],
    ['all three', { yawDegrees: 30, pitchDegrees: 20, rollDegrees: -40 }, [[0.4, 0.6, 'model', 'model']]],
  ])('%s moves source points where they belong', async (_name, angles, points) => {
    await load('directions.png', { yawDegrees: 0, pitchDegrees: 0, rollDegrees: 0 });
    await setProps(angles);
    const image = await read();
    for (const [u, v, s, t] of points) {
      const x = Math.floor(u * W);
      const y = Math.floor((1 - v) * H);
      const pu = (x + 0.5) / W;
      const pv = 1 - (y + 0.5) / H;
      const model = sourcePosition(pu, pv, angles.yawDegrees ?? 0, angles.pitchDegrees ?? 0, angles.rollDegrees ?? 0);
      const got = decode(pixel(image, x, y));
      const wantS = s === 'model' ? model.s : s;
      const wantT = t === 'model' ? model.t : t;
      if (wantS !== null) expect(ringDistance(got.s, wantS)).toBeLessThan(0.012);
      // The source's rows hold t at their centres, so the poles read half a row inside.
      expect(Math.abs(got.t - wantT)).toBeLessThan(0.012);
      expect(Math.abs(model.t - wantT)).toBeLessThan(0.005);
    }
  });

  it.each([
    ['spot, noise reduction 0', 'spot', [0, 0, 0], [[200, 100, 112]]],
    ['spot, noise reduction 50', 'spot', [0, 0, 50], [[200, 100, 110]]],
    ['spot, noise reduction 100', 'spot', [0, 0, 100], [[200, 100, 107]]],
    ['spot, sharpening 100', 'spot', [0, 100, 0], []],
    ['small peak, sharpening 100', 'peak', [0, 100, 0], [[200, 100, 130], [201, 100, 128]]],
    ['columns, sharpening 0', 'columns', [0, 0, 0], [[249, 50, 124], [250, 50, 141], [251, 50, 231]]],
    ['columns, sharpening 100', 'columns', [0, 100, 0], [[249, 50, 122], [250, 50, 133], [251, 50, 236]]],
    ['checker, clarity +100', 'checker', [100, 0, 0], [[10, 10, 97]]],
    ['checker, clarity -100', 'checker', [-100, 0, 0], [[10, 10, 103]]],
    ['wrap and edge rows', 'wrap', [40, 100, 60], [[0, 0, 160], [W / 2, 0, 160], [0, H - 1, 90], [100, 128, 124]]],
  ])('detail pass: %s', async (_name, pattern, [clarity, sharpening, noiseReduction], known) => {
    await load(`${pattern}.png`, { color: {} });
    await setProps({ color: { clarity, sharpening, noiseReduction } });
    const image = await read();
    const model = detailPassImage(patterns[pattern], W, H, [clarity, sharpening, noiseReduction]);
    // Near the poles SwiftShader's trigonometry is too coarse for the colour pass to hit single
    // source rows, so patterns that change from row to row are compared away from them; the
    // uniform bands of the wrap pattern reach the edge rows.
    const margin = pattern === 'wrap' ? 0 : 40;
    let worst = 0;
    for (let i = margin * W * 3; i < model.length - margin * W * 3; i += 1) {
      worst = Math.max(worst, Math.abs(model[i] - image.rgb[i]));
    }
    expect(worst).toBeLessThanOrEqual(1);
    for (const [x, y, value] of known) {
      expect(Math.abs(pixel(image, x, y)[0] - value)).toBeLessThanOrEqual(1);
    }
    if (pattern === 'wrap') {
      // The last column is the bright first column's neighbour, just as the second one is.
      expect(pixel(image, W - 1, 128)).toEqual(pixel(image, 1, 128));
      expect(pixel(image, W - 1, 128)[0]).toBeLessThan(122);
    }
  });

  it('the natural profile adds its curve and its detail offsets in both passes', async () => {
    await load('columns.png', { color: {}, renderProfileId: 'neutral-v1', iso: 1600 });
    await setProps({ renderProfileId: 'dji-avata360-natural-v1' });
    const image = await read();
    // The colour pass maps each grey through the profile; the detail pass then adds clarity 15,
    // sharpening 25 and the noise reduction of ISO 1600 (25).
    const greys = goldenCase('natural profile greys').pixels;
    const graded = new Map(greys.map((p) => [p.inputRgb8[0], p.expectedRgb8[0]]));
    expect([...graded.keys()]).toEqual([124, 149, 231]);
    const target = patterns.columns.map((v) => graded.get(v));
    const model = detailPassImage(target, W, H, [15, 25, 25]);
    let worst = 0;
    for (let i = 40 * W * 3; i < model.length - 40 * W * 3; i += 1) {
      worst = Math.max(worst, Math.abs(model[i] - image.rgb[i]));
    }
    expect(worst).toBeLessThanOrEqual(1);
    expect(graded.get(124)).toBeGreaterThan(124);
    await setProps({ renderProfileId: 'neutral-v1' });
    expect(pixel(await read(), 100, 128)).toEqual([124, 124, 124]);
  });

  it('sends ready once per new source, only for the later of two quick changes', async () => {
    await load('grey128.png');
    expect(await events()).toEqual(['ready']);
    // The same address again loads nothing.
    await page.evaluate(() => { const { props } = window.__harness; props.src = `${props.src}`; });
    await setProps({ src: src('warm.png', 'cors', '?delay=400') });
    await setProps({ src: src('blue.png') });
    await page.waitForFunction(() => window.__harness.events.length === 2);
    await page.waitForTimeout(700);
    expect(await events()).toEqual(['ready', 'ready']);
    expect(pixel(await read(), W / 2, H / 2).map((v, i) => Math.abs(v - [30, 60, 220][i]) <= 1)).toEqual([true, true, true]);
  });

  it('an empty source keeps the image, and a load in flight still completes', async () => {
    await load('warm.png');
    await setProps({ src: '' });
    await page.waitForTimeout(200);
    expect(await events()).toEqual(['ready']);
    await setProps({ src: src('blue.png', 'cors', '?delay=300') });
    await setProps({ src: '' });
    await page.waitForFunction(() => window.__harness.events.length === 2);
    expect(await events()).toEqual(['ready', 'ready']);
    expect(pixel(await read(), 3, 3).map((v, i) => Math.abs(v - [30, 60, 220][i]) <= 1)).toEqual([true, true, true]);
    await setProps({ color: { warmth: 100 } });
    expect(pixel(await read(), 3, 3)).not.toEqual([30, 60, 220]);
  });

  async function expectFallback(expectedSrc) {
    await page.waitForFunction(() => window.__harness.events.includes('unavailable'));
    await page.waitForSelector('.sphere-preview-host img');
    expect(await mode()).toBe('unavailable');
    expect(await page.locator('.sphere-preview-host canvas').count()).toBe(0);
    const img = page.locator('.sphere-preview-host img');
    expect(await img.getAttribute('src')).toBe(expectedSrc);
    expect(await img.getAttribute('alt')).toBe('Stitched equirectangular preview');
    expect(await img.getAttribute('draggable')).toBe('false');
    // Later sources only change the plain image; no second report, no ready.
    await setProps({ src: src('blue.png') });
    await page.waitForTimeout(300);
    expect(await img.getAttribute('src')).toBe(src('blue.png'));
    await page.waitForFunction(() => document.querySelector('.sphere-preview-host img').naturalWidth === 64);
    expect((await events()).filter((e) => e === 'unavailable')).toHaveLength(1);
    return events();
  }

  it.each([
    ['a missing source', () => src('nothing.png')],
    ['a source without CORS', () => src('grey128.png', 'plain')],
    ['a source whose sides are not powers of two', () => src('npot.png')],
  ])('falls back to the plain image for %s', async (_name, bad) => {
    await load('grey128.png');
    await setProps({ src: bad() });
    expect(await expectFallback(bad())).toEqual(['ready', 'unavailable']);
  });

  it('falls back when a superseded load fails', async () => {
    await setProps({ src: src('nothing.png', 'cors', '?delay=200') });
    await setProps({ src: src('grey128.png') });
    await page.waitForFunction(() => window.__harness.events.includes('unavailable'));
    expect(await mode()).toBe('unavailable');
  });

  it('falls back when the context is lost', async () => {
    await load('grey128.png');
    await page.evaluate(() => {
      const canvas = document.querySelector('.sphere-preview-host canvas');
      canvas.getContext('webgl').getExtension('WEBGL_lose_context').loseContext();
    });
    const current = await page.evaluate(() => window.__harness.props.src);
    expect(await expectFallback(current)).toEqual(['ready', 'unavailable']);
  });

  it('falls back without a WebGL context', async () => {
    await openHarness({ refuseWebgl: true });
    expect(await mode()).toBe('unavailable');
    await setProps({ src: src('grey128.png') });
    expect(await expectFallback(src('grey128.png'))).toEqual(['unavailable']);
  });

  it('follows the host size, also from hidden to shown', async () => {
    await load('grey128.png');
    const sizeOf = () => page.evaluate(() => {
      const c = document.querySelector('.sphere-preview-host canvas');
      return [c.width, c.height, c.style.width, c.style.height];
    });
    await page.evaluate(() => { document.getElementById('stage').style.display = 'none'; });
    await page.waitForFunction(() => document.querySelector('.sphere-preview-host canvas').width === 2);
    expect(await sizeOf()).toEqual([2, 1, '1px', '0.5px']);
    await page.evaluate(() => {
      const stage = document.getElementById('stage');
      stage.style.display = 'block';
      stage.style.width = '1000px';
      stage.style.height = '300px';
    });
    await page.waitForFunction(() => document.querySelector('.sphere-preview-host canvas').width === 600);
    expect(await sizeOf()).toEqual([600, 300, '600px', '300px']);
    const box = await page.locator('.sphere-preview-host canvas').boundingBox();
    expect(box.x).toBeCloseTo(200, 0);
    expect(pixel(await read(), 300, 150).every((v) => Math.abs(v - 128) <= 1)).toBe(true);
  });
});
