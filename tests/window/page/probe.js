// Checks the bridge, the access table, the asset scheme and the security policy from inside the
// real window, then reports every check through "probe_report".
const params = new URLSearchParams(location.search);
const port = params.get('port');
const cache = params.get('cache');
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

const SETTINGS = {
  presetId: 'natural', presetVersion: 1, renderProfileId: 'natural', outputWidth: 8000,
  fovDegrees: 190, seamFeatherDegrees: 2,
  up: {centerX: 0.5, centerY: 0.5, radiusScale: 1, yawDegrees: 0, rollDegrees: 0},
  down: {centerX: 0.5, centerY: 0.5, radiusScale: 1, yawDegrees: 0, rollDegrees: 0},
  sphere: {yawDegrees: 0, pitchDegrees: 0, rollDegrees: 0},
  autoAlign: true, exposureMatch: true, multibandLevels: 4,
};
const exportTo = (destination) =>
  ({destination, format: 'jpg', jpegQuality: 90, embedMetadata: true, tiffProfile: 'srgb'});
const NO_JOB = '00000000-0000-4000-8000-000000000000';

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
  check('get_capabilities value', caps && caps.gpuBackend === 'fake' && caps.maxOutputWidth === 16384,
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

  const errorCases = [
    ['inspect_pair without arguments', 'inspect_pair', {},
     'invalid args `upPath` for command `inspect_pair`: command inspect_pair missing required key upPath'],
    ['inspect_pair failed by the worker', 'inspect_pair', {upPath: '/x/FAIL_UP.JPG', downPath: '/x/D.JPG'},
     'fake: the UP file is not a photo'],
    ['render_preview of a pair never loaded', 'render_preview',
     {pairId: '11111111-1111-4111-8111-111111111111', settings: SETTINGS, deferDisplayRender: true},
     'The selected pair is no longer loaded'],
    ['start_export of a pair never loaded', 'start_export',
     {pairId: '11111111-1111-4111-8111-111111111111', settings: SETTINGS, export: exportTo('/tmp/x.jpg')},
     'The selected pair is no longer loaded'],
    ['reveal_in_folder of a missing file', 'reveal_in_folder', {path: `${cache}/none.jpg`},
     'The exported panorama could not be found'],
    ['reveal_in_folder of a folder', 'reveal_in_folder', {path: cache},
     'The exported panorama could not be found'],
  ];
  for (const [name, command, args, expected] of errorCases) {
    const error = await rejection(host.invoke(command, args));
    check(name, error === expected, JSON.stringify(error));
  }
  // Before the export the session bus cannot start the file manager, nor the handler that folders
  // open with (window_test.py): the reveal fails with the folder handler's text.
  const unrevealed = await rejection(host.invoke('reveal_in_folder', {path: `${cache}/stray.jpg`}));
  check('reveal_in_folder where neither the file manager nor the folder handler starts',
        typeof unrevealed === 'string' && unrevealed.includes('app.orbelune.BrokenFolderOpener'),
        JSON.stringify(unrevealed));
  const badJob = await rejection(host.invoke('cancel_job', {jobId: 'not-a-uuid'}));
  check('cancel_job with a malformed id',
        typeof badJob === 'string' && badJob.startsWith('invalid args `jobId` for command `cancel_job`'),
        JSON.stringify(badJob));
  for (const name of ['open_orbelune_products', 'open_orbelune_design', 'open_support_email'])
    check(`${name} resolves null`, (await host.invoke(name)) === null);
  check('cancel_job of no job resolves null', (await host.invoke('cancel_job', {jobId: NO_JOB})) === null);

  const pair = await host.invoke('inspect_pair', {upPath: '/x/DJI_UP.JPG', downPath: '/x/DJI_DOWN.JPG'});
  check('inspect_pair value', pair.up.role === 'up' && pair.down.path === '/x/DJI_DOWN.JPG',
        JSON.stringify(pair));

  // Progress of a preview arrives before its reply.
  const seen = [];
  const stopProgress = await host.listen('job-progress', (p) => seen.push(p.progress));
  const preview = await host.invoke('render_preview', {pairId: pair.pairId, settings: SETTINGS, deferDisplayRender: true});
  check('progress before preview reply', seen.join(',') === '10,50,90', seen.join(','));
  check('preview file named after the pair',
        preview.path === `${cache}/previews/${pair.pairId}.jpg`, preview.path);

  // The preview is drawn and read back without taint.
  const img = await loadImage(host.convertFileSrc(preview.path) + '?v=1', true);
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

    // The sphere canvas uploads the preview as a WebGL texture, which a tainted image forbids.
    const gl = document.createElement('canvas').getContext('webgl', {alpha: false, antialias: false});
    check('WebGL context', gl !== null);
    if (gl) {
      let upload = 'ok';
      try {
        gl.bindTexture(gl.TEXTURE_2D, gl.createTexture());
        gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, img);
        const error = gl.getError();
        if (error !== gl.NO_ERROR) upload = `GL error ${error}`;
      } catch (error) {
        upload = String(error);
      }
      check('WebGL takes the preview as a texture', upload === 'ok', upload);
    }
  }

  // Export events arrive while the job runs, then its completion.
  seen.length = 0;
  const completions = [];
  await host.listen('job-complete', (p) => completions.push(p));
  const destination = `${cache}/../export-pano.jpg`;
  const job = await host.invoke('start_export', {pairId: pair.pairId, settings: SETTINGS, export: exportTo(destination)});
  check('start_export reply', typeof job.jobId === 'string' && job.jobId.length === 36, JSON.stringify(job));
  check('export reply before its events', seen.length === 0, seen.join(','));
  for (let i = 0; i < 1200 && completions.length === 0; ++i) await sleep(50);
  check('export events live', seen.join(',') === '0,20,40,60,80,100', seen.join(','));
  check('job-complete payload', completions.length === 1 && completions[0].jobId === job.jobId &&
        completions[0].destination === destination, JSON.stringify(completions));
  check('reveal_in_folder of the export', (await host.invoke('reveal_in_folder', {path: destination})) === null);

  // Cancel kills a running export: no further events.
  seen.length = 0;
  const slow = await host.invoke('start_export', {pairId: pair.pairId, settings: SETTINGS, export: exportTo(`${cache}/../slow.jpg`)});
  for (let i = 0; i < 1200 && seen.length === 0; ++i) await sleep(50);
  check('cancel_job of a running export', (await host.invoke('cancel_job', {jobId: slow.jobId})) === null);
  const afterCancel = seen.length;
  await sleep(1500);
  check('no events after cancel', seen.length === afterCancel && completions.length === 1,
        `${afterCancel} then ${seen.length}`);
  check('cancel_job again resolves null', (await host.invoke('cancel_job', {jobId: slow.jobId})) === null);
  stopProgress();
  await host.invoke('render_preview', {pairId: pair.pairId, settings: SETTINGS, deferDisplayRender: false});
  check('unlisten ends a subscription', seen.length === afterCancel, seen.length);

  // About through the real menu item.
  const about = new Promise((resolve) => host.listen('show-about', resolve));
  await host.invoke('probe_menu', {item: 'about-orbelune-stitcher'});
  const aboutPayload = await Promise.race([about, sleep(60000).then(() => null)]);
  await host.invoke('probe_menu', {item: 'orbelune-stitcher-guide'});
  await host.invoke('probe_menu', {item: 'orbelune-products'});
  check('show-about from the menu', aboutPayload && aboutPayload.version === '0.1.0',
        JSON.stringify(aboutPayload));

  check('asset outside scope fails',
        (await loadImage(host.convertFileSrc(`${cache}/stray.jpg`), true)) === null);
  check('asset missing fails',
        (await loadImage(host.convertFileSrc(`${cache}/previews/missing.jpg`), true)) === null);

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

  // A file dragged from another window: enter and drop carry its path; the leave GTK sends just
  // before the drop never reaches the page.
  // The script moves the pointer on only once the page has seen each step, so a slow machine
  // cannot merge the moves out and back into one.
  const drops = [];
  let lastSeen = '';
  await host.listen('drag-drop', (p) => {
    drops.push(p);
    if (p.type !== lastSeen) host.invoke('probe_drag_seen', {type: p.type});
    lastSeen = p.type;
  });
  await host.invoke('probe_drag_ready');
  for (let i = 0; i < 2400 && !drops.some((d) => d.type === 'drop'); ++i) await sleep(50);
  await sleep(300);
  const types = drops.map((d) => d.type).filter((t, i, all) => t !== 'over' || all[i - 1] !== 'over');
  check('drag events in order', types.join(',') === 'enter,over,leave,enter,over,drop', types.join(','));
  const dropped = drops.find((d) => d.type === 'drop');
  check('drop carries the path', dropped && dropped.paths.length === 1 &&
        dropped.paths[0].endsWith('/DJI_0001_DOWN.DNG'), JSON.stringify(dropped));
  check('enter carries the path', drops[0] && drops[0].paths[0] === (dropped && dropped.paths[0]));
  check('drop position in the page', dropped && dropped.position.x > 300 && dropped.position.y > 100,
        JSON.stringify(dropped && dropped.position));
  check('drop does not navigate', location.protocol === 'orbelune:');

  // The native dialogs; the test script picks the files.
  const filters = [{name: 'Camera photos', extensions: ['jpg', 'dng']}];
  const picked = await host.invoke('plugin:dialog|open',
                                   {options: {title: 'Probe open', multiple: true, filters}});
  check('open dialog answers the chosen files',
        Array.isArray(picked) && picked.length === 1 && picked[0].endsWith('/DJI_0001_UP.JPG'),
        JSON.stringify(picked));
  const target = await host.invoke('plugin:dialog|save', {options: {
    title: 'Probe save', defaultPath: `${cache}/pano-out.jpg`, filters}});
  check('save dialog answers the path', target === `${cache}/pano-out.jpg`, JSON.stringify(target));
  // The chosen format's extension is put on the name; a file it then names is asked about.
  const dng = await host.invoke('plugin:dialog|save', {options: {
    title: 'Probe save format', defaultPath: `${cache}/noext`, filters: [{name: 'DNG', extensions: ['dng']}]}});
  check('save dialog adds the format extension', dng === `${cache}/noext.dng`, JSON.stringify(dng));
  const taken = await host.invoke('plugin:dialog|save', {options: {
    title: 'Probe save taken', defaultPath: `${cache}/taken.png`, filters: [{name: 'JPEG', extensions: ['jpg']}]}});
  check('save dialog replaces the extension after asking', taken === `${cache}/taken.jpg`, JSON.stringify(taken));
  const cancelled = await host.invoke('plugin:dialog|open', {options: {title: 'Probe cancel'}});
  check('cancelled dialog answers null', cancelled === null, JSON.stringify(cancelled));

  await host.invoke('probe_report', {results});
}

run().catch((error) => {
  check('probe ran to the end', false, error && error.stack ? error.stack : error);
  host.invoke('probe_report', {results});
});
