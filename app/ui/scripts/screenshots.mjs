// Screenshots of the built page's main states at the window's size, 1280 × 820, with a fake
// desktop app behind it and a generated panorama as the preview.
//
//   node scripts/screenshots.mjs [output folder]     (default: <repo>/build/screenshots)
//
// Needs `npm run build` first. Writes empty.png, preview.png, exporting.png, result.png,
// about.png and drop.png.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  encodePng, launchBrowser, scenePixels, serveFixtures, servePage,
} from '../tests/browser/support.js';
import { fakeHostScript } from '../src/testing/fakeHost.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const dist = path.resolve(here, '../dist');
const out = path.resolve(process.argv[2] ?? path.resolve(here, '../../../build/screenshots'));

if (!fs.existsSync(path.join(dist, 'index.html'))) {
  console.error('Build the page first (npm run build)');
  process.exit(1);
}
fs.mkdirSync(out, { recursive: true });

const fixtures = new Map([['pano.png', encodePng(1024, 512, scenePixels(1024, 512))]]);
const fixtureServer = await serveFixtures(fixtures);
const assetBase = `http://127.0.0.1:${fixtureServer.port}`;
const pageServer = await servePage(dist);
const browser = await launchBrowser({ viewport: { width: 1280, height: 820 } });

async function shot(page, name) {
  // Let transitions and the canvas settle.
  await page.waitForTimeout(400);
  const file = path.join(out, `${name}.png`);
  await page.screenshot({ path: file });
  console.log(file);
}

try {
  const page = await browser.context.newPage();
  await page.addInitScript(fakeHostScript({ assetBase, previews: ['/cors/pano.png'],
    warnings: ['The DOWN image has no gimbal metadata; the horizon uses the default orientation.'] }));
  await page.goto(`http://127.0.0.1:${pageServer.port}/`);
  await page.waitForSelector('.drop-target');
  await shot(page, 'empty');

  await page.click('.drop-target');
  await page.waitForFunction(() => document.querySelector('.status-lines strong')?.textContent === 'Ready to export');
  await page.waitForSelector('.sphere-preview-host[data-webgl="ready"]', { state: 'attached' });
  await page.click('.color-section-toggle');
  await page.click('.auto-color-button');
  await page.evaluate(() => {
    const yaw = document.getElementById('sphere-yaw');
    yaw.value = '-24';
    yaw.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await shot(page, 'preview');

  await page.evaluate(() => window.__fake.hold('start_export'));
  await page.click('.export-bar .primary-button');
  await page.waitForSelector('.export-dialog');
  await page.evaluate(() => {
    window.__fake.release('start_export', { jobId: 'job-1' });
    window.__fake.emit('job-progress', { jobId: 'job-1', stage: 'blend', progress: 46,
      message: 'Blending the seam' });
  });
  await shot(page, 'exporting');

  await page.evaluate(() => window.__fake.emit('job-complete',
    { jobId: 'job-1', destination: '/exports/DJI_0001.jpg' }));
  await page.waitForSelector('.export-result-dialog');
  await shot(page, 'result');

  await page.click('.dialog-close');
  await page.evaluate(() => window.__fake.emit('show-about', { version: '0.1.0' }));
  await page.waitForSelector('.about-dialog');
  await shot(page, 'about');

  await page.click('.about-close');
  await page.evaluate(() => window.__fake.emit('drag-drop',
    { type: 'over', paths: [], position: { x: 600, y: 400 } }));
  await page.waitForSelector('.file-drop-overlay');
  await shot(page, 'drop');
} finally {
  await browser.close();
  await pageServer.close();
  await fixtureServer.close();
}
