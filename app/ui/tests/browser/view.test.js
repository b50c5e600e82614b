// The built page as the user sees it, in Chromium with a fake desktop app: loading a pair,
// reframing on the stage, the calibration delay, the export dialogs, About, drops, the page
// without the app, and the frame's breakpoints. The locale is pinned to en-US.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  encodePng, glInitScript, launchBrowser, scenePixels, serveFixtures, servePage,
} from './support.js';
import { DOWN, UP, fakeHostScript } from '../../src/testing/fakeHost.js';
import { DEFAULT_DELAY_MS } from '../../src/page/preview.js';

const dist = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../dist');

let pageServer;
let fixtureServer;
let browser;
let assetBase;

beforeAll(async () => {
  if (!fs.existsSync(path.join(dist, 'index.html'))) {
    throw new Error('Build the page first (npm run build)');
  }
  fixtureServer = await serveFixtures(new Map([['pano.png', encodePng(64, 32, scenePixels(64, 32))]]));
  assetBase = `http://127.0.0.1:${fixtureServer.port}`;
  pageServer = await servePage(dist, {
    'Content-Security-Policy': `default-src 'self'; img-src 'self' ${assetBase} blob: data:; `
      + "style-src 'self' 'unsafe-inline'; connect-src 'self'",
  });
  browser = await launchBrowser({ viewport: { width: 1280, height: 820 } });
});

afterAll(async () => {
  await browser?.close();
  await pageServer?.close();
  await fixtureServer?.close();
});

// `clock`: the page runs on a fake clock (in step with real time until a test runs it on), so
// a test can move past the preview delay at once and know that any pending request has fired.
async function openPage({ host = {}, withHost = true, viewport, clock = false } = {}) {
  const page = await browser.context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  if (clock) await page.clock.install();
  await page.addInitScript(glInitScript());
  if (withHost) {
    await page.addInitScript(fakeHostScript({ assetBase, previews: ['/cors/pano.png'], ...host }));
  }
  await page.goto(`http://127.0.0.1:${pageServer.port}/`);
  await page.waitForSelector('.app-shell');
  return page;
}

const text = (page, selector) => page.locator(selector).first().innerText();
const texts = (page, selector) => page.locator(selector).allInnerTexts();
const count = (page, command) => page.evaluate((c) => window.__fake.count(c), command);
const status = (page) => text(page, '.status-lines strong');
// Every timer the page has set for the next second fires, past any preview delay.
const pastPreviewDelay = (page) => page.clock.runFor(DEFAULT_DELAY_MS + 650);

// WebKitGTK leaves the text of a span laid out as a block (a flex or grid item, or display: block)
// out of its accessibility tree. Text inside a button or a label names its control and is kept;
// text hidden from assistive technology does not count.
const textsLostToWebKit = (page) => page.evaluate(() => {
  const lost = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    let box = node.parentElement;
    if (!node.textContent.trim() || box.closest('button, label, [aria-hidden="true"]')) continue;
    while (getComputedStyle(box).display === 'inline') box = box.parentElement;
    if (box.tagName === 'SPAN' && getComputedStyle(box).display === 'block') {
      lost.push(node.textContent.trim());
    }
  }
  return lost;
});

async function loadedPage(options) {
  const page = await openPage(options);
  await page.click('.drop-target');
  await page.waitForFunction(() => document.querySelector('.status-lines strong')?.textContent === 'Ready to export');
  await page.waitForSelector('.sphere-preview-host[data-webgl="ready"] canvas', { state: 'visible' });
  return page;
}

describe('loading a pair', () => {
  it('chooses through the dialog, shows both sources and the first preview', async () => {
    const page = await openPage({ host: { warnings: ['DOWN image has no gimbal angles.'],
      downExtra: { format: 'dng', bitDepth: 16, iso: 200.4, baselineExposureEv: 0.5 } } });
    expect(await text(page, '.preview-heading h2')).toBe('Your panorama appears here');
    expect(await status(page)).toBe('Waiting for a fisheye pair');
    expect(await page.locator('.export-bar .primary-button').isDisabled()).toBe(true);
    expect(await page.locator('.sphere-placeholder').isVisible()).toBe(true);

    await page.click('.drop-target');
    await page.waitForFunction(() => document.querySelector('.status-lines strong')?.textContent === 'Ready to export');
    const calls = await page.evaluate(() => window.__calls.map((c) => c.command));
    expect(calls).toEqual(['get_capabilities', 'plugin:dialog|open', 'inspect_pair', 'render_preview']);
    const inspect = await page.evaluate(() => window.__calls.find((c) => c.command === 'inspect_pair').args);
    expect(inspect).toEqual({ upPath: UP, downPath: DOWN });

    expect(await texts(page, '.source-card strong')).toEqual(['DJI_0001_UP.JPG', 'DJI_0001_DOWN.JPG']);
    expect(await page.locator('.source-card strong').first().getAttribute('title')).toBe(UP);
    expect(await texts(page, '.role-badge')).toEqual(['UP', 'DOWN']);
    expect(await texts(page, '.source-detail span')).toEqual(['4,000 × 4,000 · 8-bit JPEG · ISO 100',
      '4,000 × 4,000 · 16-bit DNG · ISO 200 · Base +0.5 EV']);
    expect(await texts(page, '.format-chip')).toEqual(['JPEG', 'DNG']);
    expect(await page.locator('.format-chip.dng').count()).toBe(1);
    expect(await text(page, '.hint')).toBe('UP and DOWN roles were assigned from the filenames.');
    expect(await texts(page, '.warning-stack p')).toEqual(['DOWN image has no gimbal angles.']);
    expect(await text(page, '.field-note')).toBe('Recommended for this pair: 7,680 px · 2:1 sphere');

    await page.waitForSelector('.sphere-preview-host[data-webgl="ready"] canvas', { state: 'visible' });
    expect(await page.locator('.sphere-placeholder').count()).toBe(0);
    expect(await page.locator('.sphere-crosshair').count()).toBe(1);
    expect(await text(page, '.preview-heading h2')).toBe('Drag to reframe');
    expect(await texts(page, '.preview-meta span')).toEqual(['DJI Avata360 Natural', 'Base +0.3 EV',
      '1024 × 512', 'GPU']);
    expect(await text(page, '.orientation-readout')).toBe('Yaw 0° · Pitch 0° · Roll 0°');
    expect(await text(page, '.orientation-hint')).toBe('Drag to reframe · ⌘/Ctrl + drag or right-drag to roll');
    expect(await texts(page, '.orientation-control output')).toEqual(['0.0°', '0.0°']);
    expect(await text(page, '.status-lines span')).toBe('JPEG · 7,680 × 3,840');
    expect(await page.locator('.status-light').getAttribute('class')).toBe('status-light active');
    expect(await page.locator('.export-bar .primary-button').isEnabled()).toBe(true);
    // The canvas takes the stage's size once the stage has been measured, a frame or more later.
    await page.waitForFunction(() =>
      document.querySelector('.sphere-preview-host canvas').getBoundingClientRect().width > 300);
    const box = await page.locator('.sphere-preview-host canvas').boundingBox();
    expect(box.width).toBeGreaterThan(300);
    expect(Math.abs(box.width - 2 * box.height)).toBeLessThanOrEqual(1);
    await page.close();
  });

  it('shows the busy states of an inspection and of a preview request', async () => {
    const page = await openPage();
    await page.evaluate(() => { window.__fake.hold('inspect_pair'); window.__fake.hold('render_preview'); });
    await page.click('.drop-target');
    await page.waitForFunction(() => window.__fake.count('inspect_pair') === 1);
    expect(await status(page)).toBe('Inspecting source files…');
    expect(await page.locator('.status-light').getAttribute('class')).toBe('status-light');
    expect(await page.locator('.render-overlay').count()).toBe(0);

    await page.evaluate((up) => window.__fake.release('inspect_pair', {
      pairId: 'p', up: { path: up, role: 'up', format: 'jpeg', width: 10, height: 10, bitDepth: 8,
        camera: null, rawCapable: false, iso: null, baselineExposureEv: 0 },
      down: { path: '/x/down.jpg', role: 'down', format: 'jpeg', width: 10, height: 10,
        bitDepth: 8, camera: null, rawCapable: false, iso: 0, baselineExposureEv: null },
      warnings: [], recommendedWidth: 4097, dngEligible: false, suggestedSphere: null }), UP);
    await page.waitForSelector('.render-overlay');
    expect(await text(page, '.render-overlay p')).toBe('Rendering preview…');
    expect(await text(page, '.preview-heading h2')).toBe('Drag to reframe');
    expect(await page.locator('.status-light').getAttribute('class')).toBe('status-light active working');
    expect(await page.locator('.source-actions button').evaluateAll((b) => b.map((x) => x.disabled)))
      .toEqual([true, true]);
    expect(await page.locator('.choose-another').isEnabled()).toBe(true);
    // No ISO part for null or 0; a base exposure of 0 is shown.
    expect(await texts(page, '.source-detail span')).toEqual(['10 × 10 · 8-bit JPEG · Base 0.0 EV',
      '10 × 10 · 8-bit JPEG']);
    // An odd width keeps its half.
    expect(await text(page, '.status-lines span')).toBe('JPEG · 4,097 × 2,048.5');
    await page.close();
  });
});

describe('the stage', () => {
  it('pans and rolls by dragging without asking for a preview, with the cursors of each drag', async () => {
    const page = await loadedPage({ clock: true });
    await page.evaluate(() => {
      window.__menus = [];
      document.addEventListener('contextmenu', (e) => window.__menus.push(e.defaultPrevented));
    });
    const stage = page.locator('.preview-stage');
    const cursor = () => stage.evaluate((el) => getComputedStyle(el).cursor);
    const classes = () => stage.getAttribute('class');
    const box = await stage.boundingBox();
    const cx = box.x + box.width / 2;
    const cy = box.y + box.height / 2;
    expect(await cursor()).toBe('grab');

    await page.mouse.move(cx, cy);
    await page.mouse.down();
    await page.mouse.move(cx + 50, cy, { steps: 3 });
    expect(await classes()).toBe('preview-stage dragging');
    expect(await cursor()).toBe('grabbing');
    await page.mouse.move(cx + 100, cy + 50, { steps: 3 });
    await page.mouse.up();
    expect(await text(page, '.orientation-readout')).toBe('Yaw -18° · Pitch 6° · Roll 0°');
    expect(await texts(page, '.orientation-control output')).toEqual(['-18.0°', '6.0°']);
    expect(await classes()).toBe('preview-stage');

    await page.mouse.move(cx, cy);
    await page.mouse.down({ button: 'right' });
    await page.mouse.move(cx + box.width / 4, cy, { steps: 3 });
    expect(await classes()).toBe('preview-stage dragging roll-dragging');
    expect(await cursor()).toBe('ew-resize');
    await page.mouse.move(cx + box.width / 2, cy, { steps: 3 });
    await page.mouse.up({ button: 'right' });
    expect(await text(page, '.orientation-readout')).toBe('Yaw -18° · Pitch 6° · Roll 90°');
    expect(await page.evaluate(() => window.__menus)).not.toContain(false);

    await page.keyboard.down('Control');
    await page.mouse.move(cx, cy);
    await page.mouse.down();
    await page.mouse.move(cx - box.width / 4, cy, { steps: 3 });
    expect(await classes()).toBe('preview-stage dragging roll-dragging');
    await page.mouse.up();
    await page.keyboard.up('Control');
    expect(await text(page, '.orientation-readout')).toBe('Yaw -18° · Pitch 6° · Roll 45°');

    await pastPreviewDelay(page);
    expect(await count(page, 'render_preview')).toBe(1);
    await page.close();
  });

  it('is reached by the keyboard and shows its focus ring', async () => {
    const page = await loadedPage({ clock: true });
    // Tab from the last control before it lands on the stage.
    await page.focus('.advanced-toggle');
    await page.keyboard.press('Tab');
    expect(await page.evaluate(() => document.activeElement.className)).toBe('preview-stage');
    expect(await page.locator('.preview-stage').evaluate((el) => getComputedStyle(el).outlineStyle)).toBe('solid');
    // The yaw slider moves by its step from the keyboard and needs no preview either.
    await page.focus('#sphere-yaw');
    await page.keyboard.press('ArrowRight');
    expect(await texts(page, '.orientation-control output')).toEqual(['0.1°', '0.0°']);
    await pastPreviewDelay(page);
    expect(await count(page, 'render_preview')).toBe(1);
    await page.close();
  });
});

describe('the settings panel', () => {
  it('asks for a preview 350 ms after a calibration change, and none for the switches', async () => {
    const page = await loadedPage();
    await page.click('.advanced-toggle');
    const seam = page.locator('.advanced-grid label', { hasText: 'Seam width' }).locator('input');
    expect(await seam.inputValue()).toBe('4');
    await page.evaluate(() => {
      document.addEventListener('change', () => { window.__changedAt = performance.now(); }, true);
    });
    await seam.fill('5');
    await seam.press('Tab');
    await page.waitForFunction(() => window.__fake.count('render_preview') === 2, null, { timeout: 3000 });
    const { delay, settings } = await page.evaluate(() => {
      const last = window.__calls.filter((c) => c.command === 'render_preview').pop();
      return { delay: last.at - window.__changedAt, settings: last.args.settings };
    });
    expect(delay).toBeGreaterThanOrEqual(340);
    expect(delay).toBeLessThan(1000);
    expect(settings.seamFeatherDegrees).toBe(5);
    await page.waitForFunction(() => document.querySelector('.status-lines strong')?.textContent === 'Ready to export');

    await page.click('.switch-row label:has-text("Match exposure") input');
    const roll = page.locator('.advanced-grid label', { hasText: 'Sphere roll' }).locator('input');
    await roll.fill('12');
    await roll.press('Tab');
    await page.waitForTimeout(600);
    expect(await count(page, 'render_preview')).toBe(2);
    expect(await text(page, '.orientation-readout')).toBe('Yaw 0° · Pitch 0° · Roll 12°');
    await page.close();
  });

  it('shows number fields rounded to their step and sends no empty entry', async () => {
    const page = await loadedPage();
    await page.click('.advanced-toggle');
    const field = (label) => page.locator('.advanced-grid label', { hasText: label }).locator('input');
    const stage = page.locator('.preview-stage');
    const box = await stage.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down({ button: 'right' });
    await page.mouse.move(box.x + box.width / 2 + 137, box.y + box.height / 2, { steps: 3 });
    await page.mouse.up({ button: 'right' });
    const roll = await field('Sphere roll').inputValue();
    expect(roll).toMatch(/^-?\d+(\.\d)?$/);
    // The read-out rounds the full value to whole degrees, the field to tenths.
    const readout = await text(page, '.orientation-readout');
    const whole = Number(readout.match(/Roll (-?\d+)°/)[1]);
    expect(whole).not.toBe(0);
    expect(Math.abs(whole - Number(roll))).toBeLessThanOrEqual(0.55);

    const fov = field('Fisheye FOV');
    await fov.fill('');
    await fov.press('Tab');
    expect(await fov.inputValue()).toBe('194');
    await page.waitForTimeout(600);
    expect(await count(page, 'render_preview')).toBe(1);
    expect(await page.locator('.message.error').count()).toBe(0);
    await page.close();
  });

  it('follows the format, the colour state and the sections', async () => {
    const page = await loadedPage({ clock: true });
    const formats = () => page.locator('.format-grid button').evaluateAll((b) => b.map((x) => [
      x.textContent.trim(), x.className, x.disabled, x.getAttribute('aria-pressed')]));
    expect(await formats()).toEqual([['JPEG', 'active', false, 'true'], ['PNG', '', false, 'false'],
      ['TIFF', '', false, 'false'], ['DNG', '', true, 'false']]);
    expect(await page.locator('.quality-row output').innerText()).toBe('95');
    await page.click('.format-grid button:has-text("TIFF")');
    expect((await formats()).map(([label, , , pressed]) => [label, pressed])).toEqual([['JPEG', 'false'],
      ['PNG', 'false'], ['TIFF', 'true'], ['DNG', 'false']]);
    expect(await page.locator('.quality-row').count()).toBe(0);
    expect(await text(page, '.status-lines span')).toBe('TIFF · 7,680 × 3,840');

    expect(await page.locator('.color-section-toggle').getAttribute('aria-expanded')).toBe('false');
    await page.click('.auto-color-button');
    expect(await page.locator('.color-section-toggle').getAttribute('aria-expanded')).toBe('true');
    expect(await page.locator('.color-control output').allInnerTexts()).toEqual(['+0.2 EV', '+4', '+6',
      '-10', '+8', '+5', '+7', '+3', '0', '0']);
    expect(await page.locator('.color-actions button').allInnerTexts()).toEqual(['Undo Auto', 'Reset Color']);
    await page.click('.detail-toggle');
    expect(await page.locator('.detail-panel .color-control span').allInnerTexts())
      .toEqual(['Sharpening', 'Noise reduction']);
    await page.click('.color-actions button:has-text("Reset Color")');
    expect(await page.locator('.color-actions button').allInnerTexts()).toEqual(['Reset Color']);
    expect(await page.locator('.color-actions button').isDisabled()).toBe(true);
    // Closing the section keeps the detail flag for the next opening.
    await page.click('.color-section-toggle');
    expect(await page.locator('.detail-panel').count()).toBe(0);
    await page.click('.color-section-toggle');
    expect(await page.locator('.detail-panel').count()).toBe(1);
    await pastPreviewDelay(page);
    expect(await count(page, 'render_preview')).toBe(1);
    await page.close();
  });
});

describe('export dialogs', () => {
  it('moves the bar with progress and opens the result with the path on completion', async () => {
    const page = await loadedPage();
    await page.click('.export-bar .primary-button');
    await page.waitForSelector('.export-dialog');
    const save = await page.evaluate(() => window.__calls.find((c) => c.command === 'plugin:dialog|save').args);
    expect(save.options.defaultPath).toBe('DJI_0001.jpg');
    const fill = page.locator('.export-progress-fill');
    const fillShare = () => page.evaluate(() => {
      const track = document.querySelector('.export-progress-track').getBoundingClientRect().width;
      return document.querySelector('.export-progress-fill').getBoundingClientRect().width / track;
    });
    expect(await text(page, '#export-progress-title')).toBe('Preparing panorama…');
    expect(await text(page, '.export-progress-heading span')).toBe('STARTING');
    expect(await text(page, '.export-filename')).toBe('DJI_0001.jpg');
    expect(await page.locator('.export-filename').getAttribute('title')).toBe('/exports/DJI_0001.jpg');
    await page.waitForTimeout(300);
    expect(await fillShare()).toBeCloseTo(0.02, 2);
    expect(await page.locator('.export-progress-track').getAttribute('aria-valuenow')).toBe('0');
    expect(await status(page)).toBe('Starting export…');

    await page.evaluate(() => window.__fake.emit('job-progress',
      { jobId: 'job-1', stage: 'blend', progress: 40, message: 'Blending the seam' }));
    await page.evaluate(() => window.__fake.emit('job-progress',
      { jobId: 'job-1', stage: 'blend', progress: 30, message: 'Blending the seam' }));
    await page.evaluate(() => window.__fake.emit('job-progress',
      { jobId: 'job-2', stage: 'encode', progress: 90, message: 'Other job' }));
    expect(await page.locator('.export-progress-track').getAttribute('aria-valuenow')).toBe('40');
    // The width eases over 0.2 s.
    await page.waitForFunction(() => {
      const track = document.querySelector('.export-progress-track').getBoundingClientRect().width;
      return Math.abs(document.querySelector('.export-progress-fill').getBoundingClientRect().width / track - 0.4) < 0.01;
    }, null, { timeout: 3000 });
    expect(await text(page, '.export-progress-heading strong')).toBe('40%');
    expect(await text(page, '#export-progress-title')).toBe('Blending the seam');
    expect(await status(page)).toBe('Blending the seam');
    expect(await fill.count()).toBe(1);
    // The progress backdrop ignores clicks and keys.
    await page.mouse.click(5, 5);
    await page.keyboard.press('Escape');
    expect(await page.locator('.export-dialog').count()).toBe(1);

    await page.evaluate(() => window.__fake.emit('job-complete',
      { jobId: 'job-1', destination: '/exports/DJI_0001.jpg' }));
    await page.waitForSelector('.export-result-dialog.success');
    expect(await text(page, '.export-result-dialog .eyebrow')).toBe('EXPORT COMPLETE');
    expect(await text(page, '#export-result-title')).toBe('Your panorama is ready');
    expect(await text(page, '.result-message')).toBe('DJI_0001.jpg was exported successfully.');
    expect(await text(page, '.export-result-dialog .export-filename')).toBe('/exports/DJI_0001.jpg');
    expect(await text(page, '.result-mark')).toBe('✓');
    await page.click('.result-actions .secondary-button');
    await page.click('.result-share');
    const commands = await page.evaluate(() => window.__calls.slice(-2));
    expect(commands.map((c) => [c.command, c.args])).toEqual([
      ['reveal_in_folder', { path: '/exports/DJI_0001.jpg' }], ['open_orbelune_design', {}]]);
    // A click inside the dialog keeps it; one on the backdrop closes it.
    await page.click('.result-message');
    expect(await page.locator('.export-result-dialog').count()).toBe(1);
    await page.mouse.click(5, 5);
    expect(await page.locator('.export-result-dialog').count()).toBe(0);
    await page.close();
  });

  it('opens the failed result for a failure without a job id', async () => {
    const page = await loadedPage();
    await page.click('.export-bar .primary-button');
    await page.waitForFunction(() => window.__fake.count('start_export') === 1);
    await page.evaluate(() => window.__fake.emit('job-failed',
      { jobId: null, code: 'worker_crash', message: 'The worker stopped unexpectedly' }));
    await page.waitForSelector('.export-result-dialog.failed');
    expect(await page.locator('.export-dialog:not(.export-result-dialog)').count()).toBe(0);
    expect(await text(page, '.export-result-dialog .eyebrow')).toBe('EXPORT FAILED');
    expect(await text(page, '#export-result-title')).toBe('The panorama could not be exported');
    expect(await text(page, '.result-message')).toBe('The worker stopped unexpectedly');
    expect(await text(page, '.result-mark')).toBe('!');
    expect(await page.locator('.export-result-dialog .export-filename').count()).toBe(0);
    expect(await page.locator('.result-actions .secondary-button').isDisabled()).toBe(true);
    const colours = await page.evaluate(() => [
      getComputedStyle(document.querySelector('.result-mark')).backgroundColor,
      getComputedStyle(document.querySelector('.export-result-dialog .eyebrow')).color]);
    expect(colours).toEqual(['rgb(255, 119, 76)', 'rgb(155, 75, 50)']);
    await page.click('.dialog-close');
    expect(await page.locator('.export-result-dialog').count()).toBe(0);
    await page.close();
  });

  // Along the way: no text the user reads is lost to WebKitGTK's accessibility tree (the cards'
  // lines and chips, the preview's chips, the footer, the stage line and the message box).
  it('closes the progress dialog on cancel and shows the notice', async () => {
    const page = await loadedPage();
    expect(await textsLostToWebKit(page)).toEqual([]);
    await page.click('.export-bar .primary-button');
    await page.waitForFunction(() => window.__fake.count('start_export') === 1);
    expect(await textsLostToWebKit(page)).toEqual([]);
    await page.click('.export-cancel');
    await page.waitForSelector('.message.success');
    expect(await textsLostToWebKit(page)).toEqual([]);
    expect(await page.locator('.export-dialog').count()).toBe(0);
    expect(await page.locator('.message.success').innerText()).toMatch(/^Done\s+Export cancelled$/);
    expect(await page.locator('.message.success').getAttribute('role')).toBe('status');
    const cancel = await page.evaluate(() => window.__calls.find((c) => c.command === 'cancel_job').args);
    expect(cancel).toEqual({ jobId: 'job-1' });
    await page.close();
  });
});

describe('a worker that fails its first run', () => {
  it('still shows the export to its end and opens About', async () => {
    const page = await openPage({ host: { failOnce: { get_capabilities: 'The worker could not start' } } });
    await page.waitForSelector('.message.error');
    expect(await page.locator('.message.error span').innerText()).toBe('The worker could not start');
    await page.click('.drop-target');
    await page.waitForFunction(() => document.querySelector('.status-lines strong')?.textContent === 'Ready to export');
    expect(await count(page, 'get_capabilities')).toBe(2);
    expect(await page.locator('#width').getAttribute('max')).toBe('16384');
    await page.click('.export-bar .primary-button');
    await page.waitForSelector('.export-dialog');
    await page.evaluate(() => window.__fake.emit('job-progress',
      { jobId: 'job-1', stage: 'encode', progress: 90, message: 'Encoding' }));
    expect(await text(page, '#export-progress-title')).toBe('Encoding');
    await page.evaluate(() => window.__fake.emit('job-complete',
      { jobId: 'job-1', destination: '/exports/DJI_0001.jpg' }));
    await page.waitForSelector('.export-result-dialog.success');
    await page.click('.dialog-close');
    await page.evaluate(() => window.__fake.emit('show-about', { version: '0.1.0' }));
    await page.waitForSelector('.about-dialog');
    expect(await page.locator('.message.success').count()).toBe(0);
    await page.close();
  });
});

describe('About', () => {
  it('lies under the progress dialog and closes when an export starts', async () => {
    const page = await loadedPage();
    await page.evaluate(() => window.__fake.emit('show-about', { version: '0.1.0' }));
    await page.waitForSelector('.about-dialog');
    expect(await text(page, '.about-version')).toBe('Version 0.1.0');
    expect(await text(page, '#about-title')).toBe('Orbelune Stitcher');
    expect(await text(page, '.about-support')).toBe('Support support@orbelune.com');
    await page.keyboard.press('Escape');
    expect(await page.locator('.about-dialog').count()).toBe(1);

    // The export button is covered by the About backdrop; the export starts from the page's code.
    await page.evaluate(() => window.__fake.hold('start_export'));
    await page.mouse.click(5, 5);
    expect(await page.locator('.about-dialog').count()).toBe(0);
    await page.evaluate(() => window.__fake.emit('show-about', { version: '0.1.0' }));
    await page.click('.about-dialog .about-close');
    await page.click('.export-bar .primary-button');
    await page.waitForSelector('.export-dialog');
    // Over the progress dialog: "show-about" opens About beneath it.
    await page.evaluate(() => window.__fake.emit('show-about', { version: '0.2.0' }));
    await page.waitForSelector('.about-dialog');
    const top = await page.evaluate(() => {
      const dialog = document.querySelector('.export-dialog').getBoundingClientRect();
      const hit = document.elementFromPoint(dialog.x + dialog.width / 2, dialog.y + 10);
      return hit.closest('section')?.className;
    });
    expect(top).toBe('export-dialog');
    const order = await page.evaluate(() => [...document.body.children].map((e) => e.id || e.className));
    expect(order).toEqual(['app', 'dialog-backdrop', 'about-backdrop']);
    await page.evaluate(() => window.__fake.release('start_export', { jobId: 'job-1' }));
    await page.click('.export-cancel');
    await page.waitForSelector('.export-dialog', { state: 'detached' });
    expect(await text(page, '.about-version')).toBe('Version 0.2.0');
    await page.click('.about-products');
    await page.click('.about-support button');
    const commands = await page.evaluate(() => window.__calls.slice(-2).map((c) => c.command));
    expect(commands).toEqual(['open_orbelune_products', 'open_support_email']);
    await page.close();
  });
});

describe('the keyboard', () => {
  // Where the focus is: inside the dialog (with its ring), nowhere (the document), or a page
  // control behind the dialog, named by its text.
  const focusPlace = (page, dialog) => page.evaluate((selector) => {
    const el = document.activeElement;
    if (!el || el === document.body) return 'nowhere';
    if (!el.closest(selector)) return `behind: ${el.className} ${el.textContent.trim()}`.trim();
    const style = getComputedStyle(el);
    return `dialog ${style.outlineStyle} ${style.outlineWidth} ${style.outlineColor}`;
  }, dialog);
  const RING = 'solid 2px rgb(0, 151, 178)';

  async function exporting(page) {
    await page.click('.export-bar .primary-button');
    await page.waitForSelector('.export-dialog');
  }
  async function finished(page) {
    await exporting(page);
    await page.evaluate(() => window.__fake.emit('job-complete',
      { jobId: 'job-1', destination: '/exports/DJI_0001.jpg' }));
    await page.waitForSelector('.export-result-dialog');
  }
  async function about(page) {
    await page.evaluate(() => window.__fake.emit('show-about', { version: '0.1.0' }));
    await page.waitForSelector('.about-dialog');
  }

  // Each dialog over a loaded page, and a control behind it that Space or Enter would work, with
  // how to tell that it was not worked.
  const dialogs = [
    ['progress', '.export-dialog', exporting, '.choose-another',
      (page) => count(page, 'plugin:dialog|open'), 1],
    ['result', '.export-result-dialog', finished, '.format-grid button:nth-child(2)',
      (page) => page.locator('.format-grid button.active').innerText(), 'JPEG'],
    ['About', '.about-dialog', about, '.export-bar .primary-button',
      (page) => count(page, 'plugin:dialog|save'), 0],
    ['result over About', '.export-result-dialog', async (page) => {
      await finished(page);
      await about(page);
    }, '.about-products', (page) => count(page, 'open_orbelune_products'), 0],
  ];

  it.each(dialogs)('stays inside the %s dialog and leaves the page behind it alone',
    async (_name, dialog, open, behind, effect, unchanged) => {
      const page = await loadedPage();
      await open(page);
      const places = [];
      for (let i = 0; i < 10; i += 1) {
        await page.keyboard.press('Tab');
        places.push(await focusPlace(page, dialog));
      }
      expect(places[0]).toBe(`dialog ${RING}`);
      expect(places.filter((p) => p !== `dialog ${RING}` && p !== 'nowhere')).toEqual([]);

      // Neither a script nor the keys reach a control behind it.
      await page.evaluate((selector) => {
        document.activeElement?.blur();
        document.querySelector(selector).focus();
      }, behind);
      expect(await focusPlace(page, dialog)).toBe('nowhere');
      await page.keyboard.press('Space');
      await page.keyboard.press('Enter');
      expect(await effect(page)).toBe(unchanged);
      expect(await page.locator(dialog).count()).toBe(1);
      await page.close();
    });

  it('shows the brand ring on every control it reaches', async () => {
    const page = await loadedPage();
    await page.click('.color-section-toggle');
    await page.click('.detail-toggle');
    await page.click('.advanced-toggle');
    await page.evaluate(() => document.activeElement?.blur());
    const seen = [];
    for (let i = 0; i < 80; i += 1) {
      await page.keyboard.press('Tab');
      const ring = await page.evaluate(() => {
        const el = document.activeElement;
        if (!el || el === document.body) return null;
        if (el.dataset.seen) return 'again';
        el.dataset.seen = 'yes';
        // A number field's frame clips its input and carries the ring for it.
        const framed = el.closest('.numeric-field') ?? el;
        const style = getComputedStyle(framed);
        const name = el.getAttribute('aria-label') || el.id || el.labels?.[0]?.textContent.trim()
          || el.textContent.trim() || el.className;
        return `${name}: ${style.outlineStyle} ${style.outlineWidth} ${style.outlineColor}`;
      });
      if (ring === 'again') break;
      if (ring) seen.push(ring);
    }
    // Every kind of control is in the walk: buttons, sliders, number fields, switches, the stage.
    for (const name of ['Panorama width in pixels', 'width', 'JPEG', 'color-clarity',
      'Match exposure', 'Seam width', 'Panorama preview', 'sphere-yaw', 'Export panorama']) {
      expect(seen.some((ring) => ring.startsWith(name))).toBe(true);
    }
    expect(seen.filter((ring) => !ring.endsWith(RING))).toEqual([]);
    await page.close();
  });

  // The control that has the keyboard, by its label or class; "nothing" when the document has it.
  const holder = (page) => page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return 'nothing';
    return el.getAttribute('aria-label') || el.className;
  });
  const ready = (page) => page.waitForFunction(
    () => document.querySelector('.status-lines strong')?.textContent === 'Ready to export');

  it('keeps its place when the page replaces or disables the control that has it', async () => {
    const page = await openPage();
    await page.keyboard.press('Tab');
    expect(await holder(page)).toBe('drop-target');
    await page.keyboard.press('Space');
    await ready(page);
    expect(await holder(page)).toBe('text-button choose-another');

    // Swap is disabled while the swapped pair is inspected: the engine lets go of its focus, and
    // Swap takes it back once the new pair is there.
    await page.evaluate(() => window.__fake.hold('inspect_pair'));
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Shift+Tab');
    expect(await holder(page)).toBe('Swap UP and DOWN sources');
    await page.keyboard.press('Space');
    await page.waitForFunction(() => document.activeElement === document.body);
    await page.evaluate(() => {
      const args = window.__calls.filter((c) => c.command === 'inspect_pair').pop().args;
      window.__fake.release('inspect_pair', window.__fake.handlers.inspect_pair(args));
    });
    await ready(page);
    expect(await texts(page, '.source-card strong')).toEqual(['DJI_0001_DOWN.JPG', 'DJI_0001_UP.JPG']);
    expect(await holder(page)).toBe('Swap UP and DOWN sources');

    await page.keyboard.press('Tab');
    expect(await holder(page)).toBe('Remove source files');
    await page.keyboard.press('Space');
    expect(await page.locator('.source-card').count()).toBe(0);
    expect(await holder(page)).toBe('drop-target');
    await page.close();
  });
});

describe('the sliders', () => {
  // Each slider in Chromium's own accessibility tree: its name and where the name came from.
  async function sliderNames(page) {
    const cdp = await browser.context.newCDPSession(page);
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    await cdp.detach();
    return nodes.filter((n) => !n.ignored && n.role?.value === 'slider').map((n) => {
      const source = n.name.sources.find((s) => s.value && !s.superseded);
      return `${n.name.value} (${source.attribute ?? source.nativeSource})`;
    });
  }

  // Chromium leaves the read-out out of a name it takes from a label; WebKitGTK takes the label's
  // whole text, the slider's value and read-out with it, and a screen reader keeps the first name
  // it was given. So each slider of the orientation and the adjustments is named by its word's
  // own element, never by the label around it.
  it('are named by their words alone, also after their values changed', async () => {
    const page = await loadedPage();
    await page.click('.color-section-toggle');
    await page.click('.detail-toggle');
    const ids = await page.locator('.color-control input, .orientation-control input')
      .evaluateAll((inputs) => inputs.map((input) => `#${input.id}`));
    expect(ids).toHaveLength(14);
    for (const id of ids) {
      await page.focus(id);
      await page.keyboard.press('ArrowRight');
    }
    // The read-outs beside the sliders show the new values.
    expect(await texts(page, '.color-control output')).toEqual(['+0.1 EV', ...Array(11).fill('+1')]);
    expect(await texts(page, '.orientation-control output')).toEqual(['0.1°', '0.1°']);
    const byWord = ['Exposure', 'Brightness', 'Contrast', 'Highlights', 'Shadows', 'Saturation',
      'Vibrance', 'Warmth', 'Tint', 'Clarity', 'Sharpening', 'Noise reduction', 'Yaw', 'Pitch']
      .map((word) => `${word} (aria-labelledby)`);
    expect(await sliderNames(page)).toEqual(['Panorama width (labelfor)', 'JPEG quality (labelfor)',
      ...byWord]);
    await page.close();
  });
});

describe('drops', () => {
  it('shows the overlay while files hover and loads a dropped pair', async () => {
    const page = await openPage();
    const emit = (report) => page.evaluate((r) => window.__fake.emit('drag-drop', r), report);
    await emit({ type: 'enter', paths: ['/d/a_up.jpg'], position: { x: 10, y: 10 } });
    expect(await page.locator('.file-drop-overlay').count()).toBe(0);
    await emit({ type: 'over', position: { x: 200, y: 150 } });
    await page.waitForSelector('.file-drop-overlay');
    expect(await text(page, '.file-drop-card strong')).toBe('Drop the fisheye pair');
    expect(await text(page, '.file-drop-card span:last-child')).toBe('One _UP and one _DOWN JPG or DNG');
    // Transparent to the pointer: the drop target underneath is still hit.
    const hit = await page.evaluate(() => {
      const r = document.querySelector('.drop-target').getBoundingClientRect();
      return document.elementFromPoint(r.x + 20, r.y + 20).closest('.drop-target') !== null;
    });
    expect(hit).toBe(true);
    await emit({ type: 'leave' });
    await page.waitForSelector('.file-drop-overlay', { state: 'detached' });

    await emit({ type: 'drop', paths: ['/d/a.jpg', '/d/b.tiff'], position: { x: 1, y: 1 } });
    await page.waitForSelector('.message.error');
    expect(await page.locator('.message.error').innerText())
      .toMatch(/^Couldn’t continue\s+Drop exactly two JPG or DNG files: one _UP and one _DOWN image\.$/);
    expect(await page.locator('.message.error').getAttribute('role')).toBe('alert');

    await emit({ type: 'over', position: { x: 200, y: 150 } });
    await emit({ type: 'drop', paths: ['/d/x_down.JPEG', '/d/x_up.Dng'], position: { x: 1, y: 1 } });
    await page.waitForFunction(() => document.querySelector('.status-lines strong')?.textContent === 'Ready to export');
    expect(await page.locator('.file-drop-overlay').count()).toBe(0);
    expect(await page.locator('.message.error').count()).toBe(0);
    expect(await texts(page, '.source-card strong')).toEqual(['x_up.Dng', 'x_down.JPEG']);
    expect(await text(page, '.hint')).toBe('Dropped files were assigned to UP and DOWN from their filenames.');
    await page.close();
  });
});

describe('outside the app', () => {
  it('says that choosing files needs the desktop app', async () => {
    const page = await openPage({ withHost: false });
    expect(await page.locator('#width').getAttribute('max')).toBe('20000');
    await page.click('.drop-target');
    expect(await page.locator('.message.error').innerText()).toMatch(
      /^Couldn’t continue\s+File selection and stitching are available in the desktop build\.$/);
    expect(await page.locator('.source-card').count()).toBe(0);
    await page.close();
  });
});

describe('frame', () => {
  const measure = (page) => page.evaluate(() => {
    const panel = document.querySelector('.source-panel');
    const style = getComputedStyle(panel);
    return { column: panel.getBoundingClientRect().width, padding: style.paddingLeft };
  });

  it.each([
    [1050, 350, '19px'],
    [1051, 390, '24px'],
  ])('at %i px the source column is %i px', async (width, column, padding) => {
    const page = await openPage({ viewport: { width, height: 820 } });
    expect(await measure(page)).toEqual({ column, padding });
    await page.close();
  });

  it('keeps 940 px in a narrower window, cut off without scroll bars', async () => {
    const page = await openPage({ viewport: { width: 900, height: 700 } });
    const frame = await page.evaluate(() => ({
      body: document.body.getBoundingClientRect().width,
      shell: document.querySelector('.app-shell').getBoundingClientRect().width,
      clientWidth: document.documentElement.clientWidth,
      previewRight: document.querySelector('.preview-panel').getBoundingClientRect().right,
    }));
    expect(frame.body).toBe(940);
    expect(frame.shell).toBe(940);
    expect(frame.clientWidth).toBe(900); // no vertical scroll bar takes room
    expect(frame.previewRight).toBeGreaterThan(900);
    await page.mouse.wheel(200, 200);
    expect(await page.evaluate(() => [window.scrollX, window.scrollY])).toEqual([0, 0]);
    await page.close();
  });

  it('scrolls only inside the source panel', async () => {
    const page = await loadedPage();
    await page.click('.color-section-toggle');
    await page.click('.detail-toggle');
    await page.click('.advanced-toggle');
    const sizes = await page.evaluate(() => {
      const panel = document.querySelector('.source-panel');
      return { scroll: panel.scrollHeight, client: panel.clientHeight,
        page: document.documentElement.scrollHeight, window: window.innerHeight,
        stage: document.querySelector('.preview-stage').getBoundingClientRect().height };
    });
    expect(sizes.scroll).toBeGreaterThan(sizes.client);
    expect(sizes.page).toBe(sizes.window);
    expect(sizes.stage).toBeGreaterThanOrEqual(310);
    await page.close();
  });
});
