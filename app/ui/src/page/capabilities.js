// What the worker can do, asked for once at mount and again on the next pair load while unknown.
import * as host from '../host.js';
import { errorText, fallbackCapabilities } from '../stitcher.js';

export function createCapabilities(state) {
  async function load() {
    if (!host.isDesktop()) {
      state.capabilities = fallbackCapabilities();
      return;
    }
    try {
      state.capabilities = await host.invoke('get_capabilities');
    } catch (failure) {
      state.errorMessage = errorText(failure);
    }
  }

  // A worker that failed at mount may answer now; the mount already reported the failure, so a
  // second one stays quiet.
  function retryIfUnknown() {
    if (state.capabilities !== null) return;
    host.invoke('get_capabilities').then((reply) => {
      state.capabilities = reply;
    }, () => {});
  }

  return { load, retryIfUnknown };
}
