// Checks the bridge, the access table, the asset scheme and the security policy from inside the
// real window, then reports every check through "probe_report".
const params = new URLSearchParams(location.search);
const port = params.get('port');
const previews = params.get('previews');
const host = window.__ORB_HOST__;
const results = [];
const log = document.getElementById('log');

function check(name, ok, detail = '') {
  results.push({name, ok: Boolean(ok), detail: String(detail)});
  log.textContent += `\n${ok ? 'ok  ' : 'FAIL'} ${name} ${detail}`;
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function rejection(promise) {
  try {
    const value = await promise;
    return {resolved: value};
  } catch (error) {
    return error;
  }
}
function loadImage(src, crossOrigin) {
  return new Promise((resolve) => {
    const img = new Image();
    if (crossOrigin) img.crossOrigin = 'anonymous';
    img.onload = () => resolve(img);
    img.onerror = () => resolve(null);
    img.src = src;
  });
}

async function run() {
  check('host present', host && host.desktop === true);
  check('host frozen', Object.isFrozen(host));
  check('deliver function cannot be replaced', (() => {
    try { window.__orbDeliver = null; } catch (e) { /* strict assignment */ }
    return typeof window.__orbDeliver === 'function';
  })());
  check('convertFileSrc', host.convertFileSrc('/a b/c.jpg') === 'asset://localhost/%2Fa%20b%2Fc.jpg',
        host.convertFileSrc('/a b/c.jpg'));

  const caps = await host.invoke('get_capabilities');
  check('get_capabilities value', caps && caps.gpuBackend === 'probe' && caps.maxOutputWidth === 8192,
        JSON.stringify(caps));

  for (const [key, expected] of [
    ['no_such_command', 'Command no_such_command not allowed by ACL'],
    ['Get_Capabilities', 'Command Get_Capabilities not allowed by ACL'],
    ['plugin:shell|execute', 'Command plugin:shell|execute not allowed by ACL'],
    ['plugin:shell|spawn', 'Command plugin:shell|spawn not allowed by ACL'],
    ['plugin:window|set_title', 'Command plugin:window|set_title not allowed by ACL'],
    ['plugin:dialog|message', 'Command plugin:dialog|message not allowed by ACL'],
  ]) {
    const error = await rejection(host.invoke(key, {}));
    check(`refused ${key}`, error === expected, JSON.stringify(error));
  }
  check('inspect_pair error string',
        (await rejection(host.invoke('inspect_pair', {}))) ===
            'invalid args `upPath` for command `inspect_pair`: missing field `upPath`');
  check('reveal_in_folder error string',
        (await rejection(host.invoke('reveal_in_folder', {path: '/nowhere'}))) ===
            'The exported panorama could not be found');
  for (const name of ['open_orbelune_products', 'open_orbelune_design', 'open_support_email'])
    check(`${name} resolves null`, (await host.invoke(name)) === null);
  check('cancel_job of no job resolves null',
        (await host.invoke('cancel_job', {jobId: '00000000-0000-4000-8000-000000000000'})) === null);

  // Progress of a preview arrives before its reply.
  const seen = [];
  const stopProgress = await host.listen('job-progress', (p) => seen.push(p.progress));
  const preview = await host.invoke('render_preview', {pairId: 'x', settings: {}, deferDisplayRender: true});
  check('progress before preview reply', seen.join(',') === '10,50,90', seen.join(','));
  check('preview reply value', preview.width === 1024, JSON.stringify(preview));

  // Export events arrive while the job runs, then its completion.
  seen.length = 0;
  const complete = new Promise((resolve) => {
    host.listen('job-complete', resolve);
  });
  const reply = await host.invoke('start_export', {pairId: 'x', settings: {}, export: {}});
  check('start_export reply', typeof reply.jobId === 'string' && reply.jobId.length === 36);
  check('export reply before its events', seen.length === 0, seen.join(','));
  const done = await complete;
  check('export events live', seen.join(',') === '0,20,40,60,80,100', seen.join(','));
  check('job-complete payload', done.destination === '/out/pano.jpg', JSON.stringify(done));

  // Cancel stops a running export's events.
  seen.length = 0;
  await host.invoke('start_export', {pairId: 'x', settings: {}, export: {}, slow: true});
  while (seen.length === 0) await sleep(20);
  await host.invoke('cancel_job', {jobId: reply.jobId});
  const afterCancel = seen.length;
  await sleep(600);
  check('no events after cancel', seen.length === afterCancel, `${afterCancel} then ${seen.length}`);
  stopProgress();
  await host.invoke('render_preview', {});
  check('unlisten ends a subscription', seen.length === afterCancel, seen.length);

  // About through the real menu item.
  const about = new Promise((resolve) => host.listen('show-about', resolve));
  await host.invoke('probe_menu', {});
  const aboutPayload = await Promise.race([about, sleep(3000).then(() => null)]);
  check('show-about from the menu', aboutPayload && aboutPayload.version === '0.1.0',
        JSON.stringify(aboutPayload));

  // Asset scheme: a preview is drawn and read back without taint; outside the scope it fails.
  const img = await loadImage(host.convertFileSrc(`${previews}/preview.jpg`) + '?v=1', true);
  check('asset preview loads', img !== null);
  if (img) {
    const canvas = document.createElement('canvas');
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const ctx = canvas.getContext('2d');
    ctx.drawImage(img, 0, 0);
    let pixel = null;
    try {
      pixel = Array.from(ctx.getImageData(1, 1, 1, 1).data);
    } catch (error) {
      pixel = String(error);
    }
    check('canvas reads the preview', Array.isArray(pixel) && pixel[0] > 200 && pixel[2] < 60,
          JSON.stringify(pixel));
  }
  check('asset outside scope fails',
        (await loadImage(host.convertFileSrc(`${previews}/../stray.jpg`), true)) === null);
  check('asset missing fails',
        (await loadImage(host.convertFileSrc(`${previews}/missing.jpg`), true)) === null);

  // The security policy: nothing from a loopback http server.
  check('policy blocks a loopback image',
        (await loadImage(`http://127.0.0.1:${port}/blocked.png`, false)) === null);
  const fetched = await fetch(`http://127.0.0.1:${port}/blocked-fetch`).then(() => 'fetched', () => 'blocked');
  check('policy blocks a loopback fetch', fetched === 'blocked', fetched);

  // Navigation away and new windows are refused.
  check('window.open refused', window.open(`http://127.0.0.1:${port}/popup`) === null);
  const marker = Math.random();
  window.__probeMarker = marker;
  location.assign(`http://127.0.0.1:${port}/navigate`);
  await sleep(800);
  check('navigation away refused', window.__probeMarker === marker && location.protocol === 'orbelune:');

  await host.invoke('probe_report', {results});
}

run().catch((error) => {
  check('probe ran to the end', false, error && error.stack ? error.stack : error);
  host.invoke('probe_report', {results});
});
