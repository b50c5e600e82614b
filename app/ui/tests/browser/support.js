// Shared pieces of the Chromium suites: PNG fixtures, loopback servers, the browser itself.
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { chromium } from 'playwright-core';

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

// 8-bit RGB PNG without colour-space chunks, so the browser decodes the bytes as they are.
export function encodePng(width, height, rgb) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 2;
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y += 1) {
    raw[y * (width * 3 + 1)] = 0;
    Buffer.from(rgb.buffer, rgb.byteOffset + y * width * 3, width * 3)
      .copy(raw, y * (width * 3 + 1) + 1);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// A 1024 × 512 equirectangular test scene: sky over a horizon, ground below, a meridian grid.
export function scenePixels(width, height) {
  const pixels = new Uint8Array(width * height * 3);
  for (let y = 0; y < height; y += 1) {
    const v = y / height;
    for (let x = 0; x < width; x += 1) {
      let rgb;
      if (v < 0.5) {
        const t = v / 0.5;
        rgb = [70 + 110 * t, 130 + 80 * t, 200 + 40 * t];
      } else {
        const t = (v - 0.5) / 0.5;
        rgb = [120 - 50 * t, 110 - 40 * t, 80 - 30 * t];
      }
      const hill = 0.5 - 0.06 * Math.abs(Math.sin((x / width) * Math.PI * 5));
      if (v > hill && v < 0.5) rgb = [60, 96, 70];
      if (x % 64 === 0 || y % 64 === 0) rgb = rgb.map((c) => c * 0.8 + 40);
      pixels.set(rgb.map((c) => Math.max(0, Math.min(255, Math.round(c)))), (y * width + x) * 3);
    }
  }
  return pixels;
}

export function imageFrom(width, height, rgbAt) {
  const pixels = new Uint8Array(width * height * 3);
  for (let y = 0; y < height; y += 1) {
    for (let x = 0; x < width; x += 1) pixels.set(rgbAt(x, y), (y * width + x) * 3);
  }
  return pixels;
}

const TYPES = {
  '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2',
};

// Serves a built page folder; `headers` go with every answer.
export function servePage(root, headers = {}) {
  return listen((req, res) => {
    const url = new URL(req.url, 'http://x');
    const file = path.join(root, url.pathname === '/' ? 'index.html' : url.pathname);
    if (!file.startsWith(root) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream',
      'Cache-Control': 'no-store', ...headers });
    fs.createReadStream(file).pipe(res);
  });
}

// Fixture images by name: /cors/<name> with CORS headers, /plain/<name> without; a "delay"
// query holds the answer back for that many milliseconds; unknown names get 404.
export function serveFixtures(fixtures) {
  return listen((req, res) => {
    const url = new URL(req.url, 'http://x');
    const [, mode, name] = url.pathname.split('/');
    const png = fixtures.get(name);
    const delay = Number(url.searchParams.get('delay') ?? 0);
    setTimeout(() => {
      if (!png || (mode !== 'cors' && mode !== 'plain')) {
        res.writeHead(404, { 'Access-Control-Allow-Origin': '*' }).end();
        return;
      }
      const headers = { 'Content-Type': 'image/png', 'Cache-Control': 'no-store' };
      if (mode === 'cors') headers['Access-Control-Allow-Origin'] = '*';
      res.writeHead(200, headers).end(png);
    }, delay);
  });
}

function listen(handler) {
  const server = http.createServer(handler);
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({ port: server.address().port, close: () => new Promise((r) => server.close(r)) });
    });
  });
}

// Debian's Chromium with SwiftShader WebGL, a fresh profile, nothing fetched from the network.
// The locale is pinned, so digit grouping reads the same on every machine.
export async function launchBrowser({ viewport = { width: 1400, height: 900 }, locale = 'en-US' } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'orb-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport,
    locale,
    deviceScaleFactor: 1,
    args: ['--no-sandbox', '--use-angle=swiftshader', '--enable-unsafe-swiftshader',
      '--disable-gpu-sandbox', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', `--lang=${locale}`],
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Test-only page code: keeps every WebGL drawing buffer readable after compositing and can
// refuse WebGL altogether. Runs before the page's own scripts; the bundle itself is unchanged.
export function glInitScript({ refuseWebgl = false } = {}) {
  return `(() => {
    const original = HTMLCanvasElement.prototype.getContext;
    HTMLCanvasElement.prototype.getContext = function (type, attributes) {
      if (type === 'webgl' || type === 'experimental-webgl') {
        if (${refuseWebgl}) return null;
        return original.call(this, type, { ...(attributes || {}), preserveDrawingBuffer: true });
      }
      return original.call(this, type, attributes);
    };
    window.__readCanvas = (canvas) => {
      const gl = canvas.getContext('webgl');
      const w = gl.drawingBufferWidth, h = gl.drawingBufferHeight;
      const rgba = new Uint8Array(w * h * 4);
      gl.bindFramebuffer(gl.FRAMEBUFFER, null);
      gl.readPixels(0, 0, w, h, gl.RGBA, gl.UNSIGNED_BYTE, rgba);
      // Rows top first, RGB.
      const rgb = new Array(w * h * 3);
      for (let y = 0; y < h; y += 1) {
        for (let x = 0; x < w; x += 1) {
          const from = ((h - 1 - y) * w + x) * 4, to = (y * w + x) * 3;
          rgb[to] = rgba[from]; rgb[to + 1] = rgba[from + 1]; rgb[to + 2] = rgba[from + 2];
        }
      }
      return { width: w, height: h, rgb };
    };
  })();`;
}
