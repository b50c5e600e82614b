// The page's one door to the desktop app. Everything the page asks of the app goes through the
// object the app injects as window.__ORB_HOST__ (see app/BRIDGE.md); no other module touches it.
// Outside the app the object is absent and the page runs in its "not desktop" mode.

function bridge() {
  const value = typeof window === 'undefined' ? undefined : window.__ORB_HOST__;
  return value && value.desktop === true ? value : null;
}

function requireBridge() {
  const value = bridge();
  if (!value) {
    return Promise.reject('The desktop app is not available.');
  }
  return null;
}

export function isDesktop() {
  return bridge() !== null;
}

export function invoke(command, args = {}) {
  return requireBridge() ?? bridge().invoke(command, args);
}

// Resolves with a function that ends the subscription.
export function listen(event, handler) {
  return requireBridge() ?? bridge().listen(event, (payload) => handler(payload));
}

// One handler for the four kinds of drop report; the returned stop function ends all four.
export function listenDragDrop(handler) {
  return listen('drag-drop', (payload) => {
    if (!payload || typeof payload !== 'object') return;
    const type = payload.type;
    if (type !== 'enter' && type !== 'over' && type !== 'drop' && type !== 'leave') return;
    handler({
      type,
      paths: Array.isArray(payload.paths) ? payload.paths.filter((p) => typeof p === 'string') : [],
      position: payload.position ?? null,
    });
  });
}

// Asset-protocol address of a local file; outside the app the path is used as it is.
export function convertFileSrc(path) {
  const value = bridge();
  return value ? value.convertFileSrc(path) : path;
}

// Resolves with null (cancelled), a path, or a list of paths when `multiple` is set.
export function openDialog(options) {
  return invoke('plugin:dialog|open', { options });
}

// Resolves with null (cancelled) or the chosen path.
export function saveDialog(options) {
  return invoke('plugin:dialog|save', { options });
}

// Outside the app the page opens the maker's addresses itself, in a new browser tab.
export function openInBrowser(address) {
  window.open(address, '_blank', 'noopener,noreferrer');
}

export function openMail(address) {
  window.location.href = `mailto:${address}`;
}
