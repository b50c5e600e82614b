// Timers, animation frames and app listeners that belong to the effect scope they were made in:
// stopping the scope (the page going away) clears whatever is still pending, so no module has to
// remember to tidy up after itself.
import { getCurrentScope, onScopeDispose } from 'vue';
import * as host from '../host.js';

function whenScopeEnds(stop) {
  if (getCurrentScope()) onScopeDispose(stop);
}

// One pending timeout at a time; starting it again replaces the pending one.
export function useTimer() {
  let handle = null;
  function stop() {
    if (handle === null) return false;
    clearTimeout(handle);
    handle = null;
    return true;
  }
  function start(callback, delay) {
    stop();
    handle = setTimeout(() => {
      handle = null;
      callback();
    }, delay);
  }
  whenScopeEnds(stop);
  return { start, stop, pending: () => handle !== null };
}

// At most one animation frame requested at a time; asking again before it runs changes nothing.
export function useFrame(callback) {
  let handle = null;
  function request() {
    if (handle !== null) return;
    handle = requestAnimationFrame(() => {
      handle = null;
      callback();
    });
  }
  function cancel() {
    if (handle === null) return;
    cancelAnimationFrame(handle);
    handle = null;
  }
  whenScopeEnds(cancel);
  return { request, cancel };
}

function stopQuietly(stop) {
  try {
    Promise.resolve(stop()).catch(() => {});
  } catch {
    // The page is going away; a failed stop changes nothing.
  }
}

// An app event subscription that `register` starts; it ends with the scope, and one that becomes
// active only after the scope ended is ended at once. `register` rejects as the app does.
export function useHostListener(subscribe) {
  let stop = null;
  let ended = false;
  async function register() {
    const handle = await subscribe();
    if (ended) stopQuietly(handle);
    else stop = handle;
  }
  whenScopeEnds(() => {
    ended = true;
    if (stop) stopQuietly(stop);
    stop = null;
  });
  return { register };
}

export function listenEvent(event, handler) {
  return useHostListener(() => host.listen(event, handler));
}
