// The export job: the save dialog, the start, its progress, completion and failure events, the
// cancel, and the result dialog's reveal. Events of other jobs, and late events of a job the user
// cancelled, change nothing.
import { computed } from 'vue';
import * as host from '../host.js';
import {
  baseName, deepCopy, defaultExportName, errorText, exportExtension, formatLabel,
} from '../stitcher.js';
import { clearMessages } from './state.js';
import { listenEvent } from './owned.js';

export function createExportJob(state, derived) {
  // Jobs the user cancelled; their late events are ignored.
  const cancelledJobs = new Set();
  const listeners = [
    listenEvent('job-progress', onJobProgress),
    listenEvent('job-complete', onJobComplete),
    listenEvent('job-failed', onJobFailed),
  ];

  const exportPercentClamped = computed(() => Math.min(100, Math.max(0, state.exportPercent)));
  const success = computed(() => state.exportOutcome?.status === 'success');

  async function exportPanorama() {
    if (!state.pair || !derived.canExport.value) return;
    clearMessages(state);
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
    return jobId !== null && jobId !== undefined && cancelledJobs.has(jobId);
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

  async function cancelExport() {
    const jobId = state.activeJobId;
    if (!jobId) return;
    try {
      await host.invoke('cancel_job', { jobId });
    } catch {
      return;
    }
    cancelledJobs.add(jobId);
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

  return {
    exportPercentClamped, success,
    exportPanorama, cancelExport, revealExport, closeResult,
    listeners: listeners.map((listener) => listener.register),
  };
}
