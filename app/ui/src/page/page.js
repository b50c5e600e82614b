// The page's state and operations, put together from one module per concern. Everything a module
// sets going (timers, animation frames, app listeners) belongs to the page's effect scope, so
// `dispose` ends all of it at once.
import { effectScope } from 'vue';
import * as host from '../host.js';
import { errorText } from '../stitcher.js';
import { createDerived, createState } from './state.js';
import { createCapabilities } from './capabilities.js';
import { createPreview } from './preview.js';
import { createSphereDrag } from './sphereDrag.js';
import { createPairs } from './pairs.js';
import { createAdjustments } from './adjustments.js';
import { createExportJob } from './exportJob.js';
import { createAbout } from './about.js';

export function createPage() {
  const scope = effectScope(true);
  const page = scope.run(() => {
    const state = createState();
    const derived = createDerived(state);
    const capabilities = createCapabilities(state);
    const preview = createPreview(state);
    const drag = createSphereDrag(state, preview);
    const pairs = createPairs(state, { preview, drag, capabilities });
    const adjustments = createAdjustments(state, preview);
    const exportJob = createExportJob(state, derived);
    const about = createAbout(state);
    return { state, derived, capabilities, preview, drag, pairs, adjustments, exportJob, about };
  });

  // Each registration stands on its own: one that fails must not leave the page deaf to the
  // others, and none of them may wait for the worker's capabilities.
  async function register(start) {
    try {
      await start();
    } catch (failure) {
      page.state.errorMessage = errorText(failure);
    }
  }

  // Outside the app nothing is registered: no drop or job event can arrive there.
  async function start() {
    if (host.isDesktop()) {
      for (const listen of [page.pairs.listen, ...page.exportJob.listeners, page.about.listen]) {
        await register(listen);
      }
    }
    await page.capabilities.load();
  }

  function dispose() {
    scope.stop();
  }

  return { ...page, start, dispose };
}
