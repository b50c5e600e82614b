// The built page in Chromium with a fake desktop app behind window.__ORB_HOST__: the preview
// canvas at work inside App, and the three ways it gives up WebGL.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { encodePng, glInitScript, imageFrom, launchBrowser, serveFixtures, servePage } from './support.js';
import { fakeHostScript } from '../../src/testing/fakeHost.js';

const dist = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../dist');

const fixtures = new Map([
  ['grey128.png', encodePng(64, 32, imageFrom(64, 32, () => [128, 128, 128]))],
]);

let pageServer;
let fixtureServer;
let browser;
let fixtureBase;

beforeAll(async () => {
  if (!fs.existsSync(path.join(dist, 'index.html'))) {
    throw new Error('Build the page first (npm run build)');
  }
  fixtureServer = await serveFixtures(fixtures);
  fixtureBase = `http://127.0.0.1:${fixtureServer.port}`;
  // The window's policy, with the fixture server standing in for the asset protocol.
  pageServer = await servePage(dist, {
    'Content-Security-Policy': `default-src 'self'; img-src 'self' ${fixtureBase} blob: data:; `
      + "style-src 'self' 'unsafe-inline'; connect-src 'self'",
  });
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await pageServer?.close();
  await fixtureServer?.close();
});

// A plain grey preview without the natural profile, so the canvas should show its bytes as they are.
const hostOptions = (previews) => ({
  assetBase: fixtureBase, previews, downExtra: { iso: 100 }, pairExtra: { recommendedWidth: 4096 },
  previewExtra: { width: 64, height: 32, appliedBaseExposureEv: 0, renderProfileId: 'neutral-v1',
    suggestedColor: null },
});

async function openPage(previewPaths, glOptions = {}) {
  const page = await browser.context.newPage();
  const violations = [];
  page.on('console', (m) => { if (/Content Security Policy/i.test(m.text())) violations.push(m.text()); });
  await page.addInitScript(glInitScript(glOptions));
  await page.addInitScript(fakeHostScript(hostOptions(previewPaths)));
  await page.goto(`http://127.0.0.1:${pageServer.port}/`);
  await page.waitForSelector('.sphere-preview-host', { state: 'attached' });
  return { page, violations };
}

const previewCalls = (page) => page.evaluate(() =>
  window.__calls.filter((c) => c.command === 'render_preview').map((c) => c.args));

describe('built page in Chromium', () => {
  it('draws the preview with WebGL under the window policy', async () => {
    const { page, violations } = await openPage(['/cors/grey128.png']);
    await page.waitForSelector('.sphere-preview-host[data-webgl="ready"]', { state: 'attached' });
    expect(await page.evaluate(() => !!document.createElement('canvas').getContext('webgl'))).toBe(true);
    await page.click('.drop-target');
    await page.waitForFunction(() => document.querySelector('.status-lines strong').textContent === 'Ready to export');
    const calls = await previewCalls(page);
    expect(calls).toHaveLength(1);
    expect(calls[0].deferDisplayRender).toBe(true);
    const centre = await page.evaluate(async () => {
      await new Promise((r) => requestAnimationFrame(() => r()));
      const image = window.__readCanvas(document.querySelector('.sphere-preview-host canvas'));
      const i = (Math.floor(image.height / 2) * image.width + Math.floor(image.width / 2)) * 3;
      return image.rgb.slice(i, i + 3);
    });
    centre.forEach((v) => expect(Math.abs(v - 128)).toBeLessThanOrEqual(1));
    expect(violations).toEqual([]);
    await page.close();
  });

  it("draws the empty drop zone's plus from the page's own font under the window policy", async () => {
    const { page, violations } = await openPage(['/cors/grey128.png']);
    const selector = '.drop-target .drop-icon';
    expect(await page.locator(selector).innerText()).toBe('\uFF0B');
    await page.evaluate(() => document.fonts.ready);
    // The fonts Chromium drew the text with: a system font here would show a missing-glyph box
    // wherever no installed font has fullwidth forms.
    const cdp = await browser.context.newCDPSession(page);
    await cdp.send('DOM.enable');
    await cdp.send('CSS.enable');
    const { root } = await cdp.send('DOM.getDocument');
    const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
    const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
    expect(fonts.map(({ familyName, isCustomFont, glyphCount }) => ({ familyName, isCustomFont, glyphCount })))
      .toEqual([{ familyName: 'Droid Sans Fallback', isCustomFont: true, glyphCount: 1 }]);
    expect(violations).toEqual([]);
    await page.close();
  });

  it.each([
    ['no WebGL context', { refuseWebgl: true }, ['/cors/grey128.png'], [false]],
    ['a missing preview file', {}, ['/cors/missing.png', '/cors/grey128.png'], [true, false]],
    ['a preview served without CORS', {}, ['/plain/grey128.png', '/cors/grey128.png'], [true, false]],
  ])('falls back to the plain image for %s', async (_name, glOptions, paths, deferFlags) => {
    const { page } = await openPage(paths, glOptions);
    await page.click('.drop-target');
    await page.waitForSelector('.sphere-preview-host[data-webgl="unavailable"] img');
    await page.waitForFunction((n) => window.__calls.filter((c) => c.command === 'render_preview').length >= n,
      deferFlags.length);
    await page.waitForFunction(() => document.querySelector('.status-lines strong').textContent === 'Ready to export');
    await page.waitForTimeout(300);
    const calls = await previewCalls(page);
    // One report of the canvas: exactly one further preview, fully rendered by the worker.
    expect(calls.map((c) => c.deferDisplayRender)).toEqual(deferFlags);
    const img = page.locator('.sphere-preview-host img');
    expect(await img.getAttribute('src')).toBe(`${fixtureBase}/cors/grey128.png?v=${deferFlags.length}`);
    await page.waitForFunction(() => document.querySelector('.sphere-preview-host img').naturalWidth === 64);
    expect(await page.locator('.sphere-preview-host canvas').count()).toBe(0);
    await page.close();
  });
});
