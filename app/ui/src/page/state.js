// The page's shown state: one reactive record that every module reads and edits, and the values
// derived from it. Operations live in the modules beside this one.
import { computed, reactive } from 'vue';
import { defaultSettings, hasColorEdits, meanIso } from '../stitcher.js';

export function createState() {
  return reactive({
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
}

export function clearMessages(state) {
  state.errorMessage = '';
  state.notice = '';
}

export function createDerived(state) {
  const exportDialogOpen = computed(() => state.exporting || !!state.exportOutcome);
  return {
    busy: computed(() => state.inspecting || state.rendering || state.exporting),
    canExport: computed(
      () => !!state.pair && !!state.preview && !state.rendering && !state.exporting,
    ),
    dngDisabled: computed(() => !(state.pair && state.pair.dngEligible === true)),
    meanIso: computed(() => meanIso(state.pair)),
    colorEdited: computed(() => hasColorEdits(state.settings.color)),
    widthMax: computed(() => state.capabilities?.maxOutputWidth ?? 20000),
    // The progress and result dialogs lie over About; while one of them shows, About is as
    // unreachable as the page. While any dialog shows, nothing behind it takes the keyboard.
    exportDialogOpen,
    dialogOpen: computed(() => exportDialogOpen.value || state.aboutOpen),
    statusText: computed(() => {
      if (state.exporting) return state.lastProgress ? state.lastProgress.message : 'Starting export…';
      if (state.rendering) return state.lastProgress ? state.lastProgress.message : 'Rendering preview…';
      if (state.inspecting) return 'Inspecting source files…';
      if (state.pair) return 'Ready to export';
      return 'Waiting for a fisheye pair';
    }),
  };
}
