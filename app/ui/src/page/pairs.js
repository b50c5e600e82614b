// Pair loading: the open dialog, drops on the window, inspection, swapping and removing. Only the
// latest of overlapping loads counts.
import * as host from '../host.js';
import {
  IMAGE_EXTENSION, assignRoles, copySphere, defaultSettings, errorText,
} from '../stitcher.js';
import { clearMessages } from './state.js';
import { useHostListener } from './owned.js';

export function applySuggestedSphere(state) {
  if (state.pair && state.pair.suggestedSphere) {
    state.settings.sphere = copySphere(state.pair.suggestedSphere);
  }
}

export function createPairs(state, { preview, drag, capabilities }) {
  // Raised by every pair load; a reply of an older load is ignored.
  let loadGeneration = 0;
  const drops = useHostListener(() => host.listenDragDrop(onDragDrop));

  async function choosePair() {
    clearMessages(state);
    if (!host.isDesktop()) {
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
    clearMessages(state);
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
    const generation = ++loadGeneration;
    const current = () => generation === loadGeneration;
    state.inspecting = true;
    state.preview = null;
    state.lastProgress = null;
    state.colorUndo = null;
    capabilities.retryIfUnknown();
    try {
      const reply = await host.invoke('inspect_pair', { upPath, downPath });
      if (!current()) return;
      state.pair = reply;
      state.settings = defaultSettings();
      state.settings.outputWidth = reply.recommendedWidth;
      applySuggestedSphere(state);
      if (state.outputFormat === 'dng' && reply.dngEligible !== true) state.outputFormat = 'tiff';
      await preview.requestPreview();
    } catch (failure) {
      if (current()) state.errorMessage = errorText(failure);
    } finally {
      if (current()) state.inspecting = false;
    }
  }

  async function swapRoles() {
    if (!state.pair) return;
    state.roleHint = 'UP and DOWN assignments were swapped manually.';
    await loadPair(state.pair.down.path, state.pair.up.path);
  }

  function removePair() {
    if (state.inspecting || state.rendering || state.exporting) return;
    preview.reset();
    drag.forget();
    state.dropActive = false;
    state.pair = null;
    state.preview = null;
    state.lastProgress = null;
    state.colorUndo = null;
    state.exportDestination = null;
    state.exportOutcome = null;
    state.roleHint = '';
    state.settings = defaultSettings();
    clearMessages(state);
  }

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

  return {
    choosePair, dropPair, loadPair, swapRoles, removePair,
    listen: drops.register,
  };
}
