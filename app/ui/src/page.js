// The page's state and every operation of the root component. App.vue calls useStitcher once in
// its setup and hands the result to its template.
import { computed, onBeforeUnmount, onMounted, reactive } from 'vue';
import * as host from './host.js';
import {
  IMAGE_EXTENSION, assignRoles, baseName, copyColor, copySphere, deepCopy, defaultExportName,
  defaultSettings, errorText, exportExtension, fallbackCapabilities, formatLabel, hasColorEdits,
  meanIso, neutralColor, wrapDegrees,
} from './stitcher.js';
import { designPageAddress, homePageAddress, supportEmailAddress } from './addresses.js';

const DEFAULT_DELAY_MS = 350;
const RELEASE_DELAY_MS = 80;

export function useStitcher() {
  const state = reactive({
    capabilities: null,
    pair: null,
    settings: defaultSettings(),
    outputFormat: 'jpg',
    jpegQuality: 95,
    calibrationOpen: false,
    adjustmentsOpen: false,
    detailOpen: false,
    inspecting: false,
    rendering: false,
    exporting: false,
    activeJobId: null,
    lastProgress: null,
    exportPercent: 0,
    preview: null,
    previewVersion: 0,
    deferDisplayRender: true,
    errorMessage: '',
    notice: '',
    roleHint: '',
    aboutOpen: false,
    appVersion: '0.1.0',
    dragging: false,
    dragMode: 'pan',
    colorUndo: null,
    dropActive: false,
    exportDestination: null,
    exportOutcome: null,
  });

  // Not reactive, never shown.
  const plain = {
    isDesktop: host.isDesktop(),
    previewTimer: null,
    previewQueued: false,
    unlistenHandles: [],
    dragAnchor: null,
    pendingPointer: null,
    dragFrame: null,
    // A drag start dropped a pending preview timer; the drag's end schedules it again.
    dragDroppedPreview: false,
    // Raised by every pair load; a reply of an older load is ignored.
    loadGeneration: 0,
    // Jobs the user cancelled; their late events are ignored.
    cancelledJobs: new Set(),
  };

  const previewSrc = computed(() =>
    state.preview ? `${host.convertFileSrc(state.preview.path)}?v=${state.previewVersion}` : '',
  );
  const canExport = computed(
    () => !!state.pair && !!state.preview && !state.rendering && !state.exporting,
  );
  const dngDisabled = computed(() => !(state.pair && state.pair.dngEligible === true));
  const isoMean = computed(() => meanIso(state.pair));
  const colorEdited = computed(() => hasColorEdits(state.settings.color));
  const exportPercentClamped = computed(() => Math.min(100, Math.max(0, state.exportPercent)));
  const statusText = computed(() => {
    if (state.exporting) return state.lastProgress ? state.lastProgress.message : 'Starting export…';
    if (state.rendering) return state.lastProgress ? state.lastProgress.message : 'Rendering preview…';
    if (state.inspecting) return 'Inspecting source files…';
    if (state.pair) return 'Ready to export';
    return 'Waiting for a fisheye pair';
  });

  function clearMessages() {
    state.errorMessage = '';
    state.notice = '';
  }

  // ---- Pair loading ----

  async function choosePair() {
    clearMessages();
    if (!plain.isDesktop) {
      state.errorMessage = 'File selection and stitching are available in the desktop build.';
      return;
    }
    let chosen;
    try {
      chosen = await host.openDialog({
        title: 'Choose UP and DOWN fisheye images',
        multiple: true,
        filters: [{ name: 'Fisheye images', extensions: ['jpg', 'jpeg', 'dng'] }],
      });
    } catch {
      return;
    }
    if (chosen === null || chosen === undefined) return;
    if (!Array.isArray(chosen) || chosen.length !== 2) {
      state.errorMessage = 'Choose exactly two JPG or DNG files.';
      return;
    }
    const roles = assignRoles(chosen);
    state.roleHint = roles.ambiguous
      ? 'Filename roles were ambiguous. The first image was assigned UP; swap if needed.'
      : 'UP and DOWN roles were assigned from the filenames.';
    await loadPair(roles.upPath, roles.downPath);
  }

  async function dropPair(paths) {
    clearMessages();
    if (state.exporting) {
      state.errorMessage = 'Wait for the current export to finish before loading another pair.';
      return;
    }
    const images = paths.filter((p) => IMAGE_EXTENSION.test(p));
    if (paths.length !== 2 || images.length < 2) {
      state.errorMessage = 'Drop exactly two JPG or DNG files: one _UP and one _DOWN image.';
      return;
    }
    const roles = assignRoles(images);
    state.roleHint = roles.ambiguous
      ? 'Dropped filenames were ambiguous. The first image was assigned UP; swap if needed.'
      : 'Dropped files were assigned to UP and DOWN from their filenames.';
    await loadPair(roles.upPath, roles.downPath);
  }

  async function loadPair(upPath, downPath) {
    const generation = ++plain.loadGeneration;
    const current = () => generation === plain.loadGeneration;
    state.inspecting = true;
    state.preview = null;
    state.lastProgress = null;
    state.colorUndo = null;
    if (state.capabilities === null) retryCapabilities();
    try {
      const reply = await host.invoke('inspect_pair', { upPath, downPath });
      if (!current()) return;
      state.pair = reply;
      state.settings = defaultSettings();
      state.settings.outputWidth = reply.recommendedWidth;
      applySuggestedSphere();
      if (state.outputFormat === 'dng' && reply.dngEligible !== true) state.outputFormat = 'tiff';
      await requestPreview();
    } catch (failure) {
      if (current()) state.errorMessage = errorText(failure);
    } finally {
      if (current()) state.inspecting = false;
    }
  }

  function applySuggestedSphere() {
    if (state.pair && state.pair.suggestedSphere) {
      state.settings.sphere = copySphere(state.pair.suggestedSphere);
    }
  }

  async function swapRoles() {
    if (!state.pair) return;
    state.roleHint = 'UP and DOWN assignments were swapped manually.';
    await loadPair(state.pair.down.path, state.pair.up.path);
  }

  function removePair() {
    if (state.inspecting || state.rendering || state.exporting) return;
    clearPreviewTimer();
    plain.previewQueued = false;
    plain.dragDroppedPreview = false;
    stopDrag();
    state.dropActive = false;
    state.pair = null;
    state.preview = null;
    state.lastProgress = null;
    state.colorUndo = null;
    state.exportDestination = null;
    state.exportOutcome = null;
    state.roleHint = '';
    state.settings = defaultSettings();
    clearMessages();
  }

  // ---- Preview requests ----

  function clearPreviewTimer() {
    if (plain.previewTimer === null) return false;
    clearTimeout(plain.previewTimer);
    plain.previewTimer = null;
    return true;
  }

  function schedulePreview(delay = DEFAULT_DELAY_MS) {
    clearPreviewTimer();
    plain.previewTimer = setTimeout(() => {
      plain.previewTimer = null;
      requestPreview();
    }, delay);
  }

  async function requestPreview() {
    if (!state.pair) return;
    if (state.rendering) {
      plain.previewQueued = true;
      return;
    }
    state.rendering = true;
    // The previous run's last message ("Preview ready") must not stand beside this run's spinner;
    // an export's progress stays, its dialog shows it.
    if (!state.exporting) state.lastProgress = null;
    clearMessages();
    const pairId = state.pair.pairId;
    const deferDisplayRender = state.deferDisplayRender;
    const settings = deepCopy(state.settings);
    if (deferDisplayRender) {
      settings.sphere = { yawDegrees: 0, pitchDegrees: 0, rollDegrees: 0 };
      settings.color = neutralColor();
    }
    try {
      const reply = await host.invoke('render_preview', { pairId, settings, deferDisplayRender });
      // A newer load may have replaced the pair meanwhile; its preview is not this one.
      if (state.pair && state.pair.pairId === pairId) {
        state.preview = reply;
        state.previewVersion += 1;
      }
    } catch (failure) {
      state.errorMessage = errorText(failure);
    } finally {
      state.rendering = false;
      if (plain.previewQueued) {
        plain.previewQueued = false;
        schedulePreview(0);
      }
    }
  }

  function scheduleIfBaked() {
    if (!state.deferDisplayRender) schedulePreview(RELEASE_DELAY_MS);
  }

  function onCanvasReady() {
    state.deferDisplayRender = true;
  }

  function onCanvasUnavailable() {
    state.deferDisplayRender = false;
    schedulePreview(0);
  }

  function onOrientationChange() {
    scheduleIfBaked();
  }

  function onAdjustmentChange() {
    scheduleIfBaked();
  }

  // ---- Reframing by dragging ----

  function beginDrag(event) {
    if (!state.preview || state.rendering) return;
    if (clearPreviewTimer()) plain.dragDroppedPreview = true;
    const stage = event.currentTarget;
    try {
      stage?.setPointerCapture?.(event.pointerId);
    } catch {
      // A pointer that is already gone cannot be captured; the drag still works inside the stage.
    }
    state.dragMode = event.ctrlKey || event.metaKey || event.button === 2 ? 'roll' : 'pan';
    state.dragging = true;
    const width = stage?.getBoundingClientRect ? stage.getBoundingClientRect().width : 0;
    const sphere = state.settings.sphere;
    plain.dragAnchor = {
      x: event.clientX,
      y: event.clientY,
      yaw: sphere.yawDegrees,
      pitch: sphere.pitchDegrees,
      roll: sphere.rollDegrees,
      previewWidth: Math.max(1, width || 0),
    };
    event.preventDefault();
  }

  function trackDrag(event) {
    if (!plain.dragAnchor) return;
    plain.pendingPointer = { x: event.clientX, y: event.clientY };
    if (plain.dragFrame === null) {
      plain.dragFrame = requestAnimationFrame(() => {
        plain.dragFrame = null;
        applyDrag();
      });
    }
  }

  function applyDrag() {
    const anchor = plain.dragAnchor;
    const pointer = plain.pendingPointer;
    if (!anchor || !pointer) return;
    plain.pendingPointer = null;
    const dx = pointer.x - anchor.x;
    const dy = pointer.y - anchor.y;
    const sphere = state.settings.sphere;
    if (state.dragMode === 'roll') {
      sphere.rollDegrees = wrapDegrees(anchor.roll + (dx / anchor.previewWidth) * 180);
    } else {
      sphere.yawDegrees = wrapDegrees(anchor.yaw - 0.18 * dx);
      sphere.pitchDegrees = Math.min(89, Math.max(-89, anchor.pitch + 0.12 * dy));
    }
  }

  function cancelDragFrame() {
    if (plain.dragFrame !== null) {
      cancelAnimationFrame(plain.dragFrame);
      plain.dragFrame = null;
    }
  }

  // A preview dropped by the drag's start must still run, or an edit made just before the drag
  // would never be rendered.
  function takeDroppedPreview() {
    const dropped = plain.dragDroppedPreview;
    plain.dragDroppedPreview = false;
    return dropped;
  }

  function endDrag(event) {
    if (!plain.dragAnchor) return;
    plain.pendingPointer = { x: event.clientX, y: event.clientY };
    applyDrag();
    cancelDragFrame();
    state.dragging = false;
    plain.dragAnchor = null;
    plain.pendingPointer = null;
    if (takeDroppedPreview() || !state.deferDisplayRender) schedulePreview(RELEASE_DELAY_MS);
  }

  function stopDrag() {
    cancelDragFrame();
    state.dragging = false;
    plain.dragAnchor = null;
    plain.pendingPointer = null;
    if (takeDroppedPreview()) schedulePreview(RELEASE_DELAY_MS);
  }

  // ---- Colour operations ----

  function applyAutoColor() {
    const suggested = state.preview?.suggestedColor;
    if (!suggested) return;
    state.colorUndo = copyColor(state.settings.color);
    state.settings.color = copyColor(suggested);
    state.adjustmentsOpen = true;
    scheduleIfBaked();
  }

  function undoAutoColor() {
    if (!state.colorUndo) return;
    state.settings.color = copyColor(state.colorUndo);
    state.colorUndo = null;
    scheduleIfBaked();
  }

  function resetColor() {
    state.settings.color = neutralColor();
    state.colorUndo = null;
    scheduleIfBaked();
  }

  function resetToPreset() {
    const width = state.settings.outputWidth;
    state.settings = defaultSettings();
    state.settings.outputWidth = width;
    applySuggestedSphere();
    state.colorUndo = null;
    schedulePreview(0);
  }

  // ---- Export, job events, About ----

  async function exportPanorama() {
    if (!state.pair || !canExport.value) return;
    clearMessages();
    const format = state.outputFormat;
    const extension = exportExtension(format);
    let destination;
    try {
      destination = await host.saveDialog({
        title: 'Export stitched panorama',
        defaultPath: `${defaultExportName(state.pair.up.path, state.pair.down.path)}.${extension}`,
        filters: [{ name: formatLabel(format), extensions: [extension] }],
      });
    } catch {
      return;
    }
    if (typeof destination !== 'string' || destination === '') return;
    state.aboutOpen = false;
    state.exportOutcome = null;
    state.exportDestination = destination;
    state.exporting = true;
    state.lastProgress = null;
    state.exportPercent = 0;
    try {
      const reply = await host.invoke('start_export', {
        pairId: state.pair.pairId,
        settings: deepCopy(state.settings),
        export: {
          destination,
          format,
          jpegQuality: state.jpegQuality,
          embedMetadata: true,
          tiffProfile: 'ProPhoto RGB',
        },
      });
      state.activeJobId = reply.jobId;
    } catch (failure) {
      state.exporting = false;
      state.activeJobId = null;
      state.exportOutcome = { status: 'failed', message: errorText(failure) };
    }
  }

  function otherJob(jobId) {
    return state.activeJobId !== null && jobId !== state.activeJobId;
  }

  function cancelledJob(jobId) {
    return jobId !== null && jobId !== undefined && plain.cancelledJobs.has(jobId);
  }

  function onJobProgress(payload) {
    if (!payload || cancelledJob(payload.jobId) || otherJob(payload.jobId)) return;
    state.lastProgress = payload;
    if (state.exporting) {
      const percent = Number(payload.progress);
      if (Number.isFinite(percent)) state.exportPercent = Math.max(state.exportPercent, percent);
    }
  }

  function onJobComplete(payload) {
    if (!payload || cancelledJob(payload.jobId) || otherJob(payload.jobId)) return;
    state.exporting = false;
    state.activeJobId = null;
    state.exportDestination = payload.destination;
    state.exportOutcome = {
      status: 'success',
      message: `${baseName(payload.destination)} was exported successfully.`,
      destination: payload.destination,
    };
  }

  // Only export monitors send this event; a preview's failure arrives as its command's rejection,
  // so `rendering` is left to the request in flight.
  function onJobFailed(payload) {
    if (!payload) return;
    const jobId = payload.jobId ?? null;
    if (cancelledJob(jobId)) return;
    if (jobId !== null && otherJob(jobId)) return;
    const underWay = state.exporting || state.activeJobId !== null;
    state.exporting = false;
    state.activeJobId = null;
    const message = errorText(payload.message);
    if (underWay) state.exportOutcome = { status: 'failed', message };
    else state.errorMessage = message;
  }

  function onShowAbout(payload) {
    state.appVersion = String(payload?.version ?? '');
    state.aboutOpen = true;
  }

  async function cancelExport() {
    const jobId = state.activeJobId;
    if (!jobId) return;
    try {
      await host.invoke('cancel_job', { jobId });
    } catch {
      return;
    }
    plain.cancelledJobs.add(jobId);
    if (state.activeJobId !== jobId) return;
    state.exporting = false;
    state.activeJobId = null;
    state.exportDestination = null;
    state.exportPercent = 0;
    state.notice = 'Export cancelled';
  }

  async function revealExport() {
    const outcome = state.exportOutcome;
    if (!outcome || outcome.status !== 'success' || !outcome.destination) return;
    try {
      await host.invoke('reveal_in_folder', { path: outcome.destination });
    } catch (failure) {
      if (state.exportOutcome === outcome) {
        outcome.message = `The panorama was saved, but it could not be revealed: ${errorText(failure)}`;
      }
    }
  }

  function closeResult() {
    state.exportOutcome = null;
    state.exportDestination = null;
  }

  function closeAbout() {
    state.aboutOpen = false;
  }

  function openLink(command, address) {
    if (plain.isDesktop) {
      host.invoke(command).catch(() => {});
    } else {
      window.open(address, '_blank', 'noopener,noreferrer');
    }
  }

  function openProducts() {
    openLink('open_orbelune_products', homePageAddress);
  }

  function openDesign() {
    openLink('open_orbelune_design', designPageAddress);
  }

  function openSupport() {
    if (plain.isDesktop) {
      host.invoke('open_support_email').catch(() => {});
    } else {
      window.location.href = `mailto:${supportEmailAddress}`;
    }
  }

  // ---- Mount and unmount ----

  function onDragDrop(report) {
    if (report.type === 'over') {
      state.dropActive = true;
    } else if (report.type === 'drop') {
      state.dropActive = false;
      dropPair(report.paths);
    } else {
      state.dropActive = false;
    }
  }

  // Each registration stands on its own: one that fails must not leave the page deaf to the
  // others, and none of them may wait for the worker's capabilities.
  async function register(start) {
    try {
      plain.unlistenHandles.push(await start());
    } catch (failure) {
      state.errorMessage = errorText(failure);
    }
  }

  async function loadCapabilities() {
    try {
      state.capabilities = await host.invoke('get_capabilities');
      return true;
    } catch (failure) {
      state.errorMessage = errorText(failure);
      return false;
    }
  }

  // A worker that failed at mount may answer now; the mount already reported the failure, so a
  // second one stays quiet.
  function retryCapabilities() {
    host.invoke('get_capabilities').then((reply) => {
      state.capabilities = reply;
    }, () => {});
  }

  async function mountHandler() {
    if (!plain.isDesktop) {
      state.capabilities = fallbackCapabilities();
      return;
    }
    await register(() => host.listenDragDrop(onDragDrop));
    await register(() => host.listen('job-progress', onJobProgress));
    await register(() => host.listen('job-complete', onJobComplete));
    await register(() => host.listen('job-failed', onJobFailed));
    await register(() => host.listen('show-about', onShowAbout));
    await loadCapabilities();
  }

  function unmountHandler() {
    for (const stop of plain.unlistenHandles.splice(0)) {
      try {
        Promise.resolve(stop()).catch(() => {});
      } catch {
        // The app is going away; a failed stop changes nothing.
      }
    }
    clearPreviewTimer();
    cancelDragFrame();
  }

  onMounted(mountHandler);
  onBeforeUnmount(unmountHandler);

  return {
    state,
    previewSrc, canExport, dngDisabled, meanIso: isoMean, colorEdited, exportPercentClamped,
    statusText,
    clearMessages, choosePair, dropPair, loadPair, applySuggestedSphere, swapRoles, removePair,
    requestPreview, schedulePreview, onCanvasReady, onCanvasUnavailable, onOrientationChange,
    onAdjustmentChange, beginDrag, trackDrag, endDrag, stopDrag, applyDrag, applyAutoColor,
    undoAutoColor, resetColor, resetToPreset, exportPanorama, cancelExport, revealExport,
    closeResult, closeAbout, openProducts, openDesign, openSupport,
    onJobProgress, onJobComplete, onJobFailed, onShowAbout,
  };
}
