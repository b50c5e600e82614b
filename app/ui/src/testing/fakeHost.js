// A stand-in for the object the desktop app injects as window.__ORB_HOST__. It records every
// command, answers from per-command handlers, and lets a test deliver events.

export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

export function installFakeHost(handlers = {}) {
  const host = {
    desktop: true,
    calls: [],
    listeners: {},
    listenOrder: [],
    stopped: [],
    failListen: {},
    held: {},
    handlers: { get_capabilities: () => ({ gpuBackend: 'vulkan', rawSupport: true,
      outputFormats: ['jpg', 'png', 'tiff', 'dng'], maxOutputWidth: 16384 }), ...handlers },

    invoke(command, args = {}) {
      host.calls.push({ command, args: JSON.parse(JSON.stringify(args)) });
      const handler = host.handlers[command];
      if (handler === 'hold') {
        const pending = deferred();
        (host.held[command] ??= []).push(pending);
        return pending.promise;
      }
      if (!handler) return Promise.reject(`Command ${command} not allowed by ACL`);
      try {
        return Promise.resolve(handler(args));
      } catch (failure) {
        return Promise.reject(failure);
      }
    },

    listen(event, handler) {
      host.listenOrder.push(event);
      if (host.failListen[event]) return Promise.reject(host.failListen[event]);
      (host.listeners[event] ??= []).push(handler);
      return Promise.resolve(() => {
        host.stopped.push(event);
        host.listeners[event] = host.listeners[event].filter((h) => h !== handler);
      });
    },

    convertFileSrc(path) {
      return `http://asset.localhost/${encodeURIComponent(path)}`;
    },

    emit(event, payload) {
      for (const handler of host.listeners[event] ?? []) handler(payload);
    },

    commands(name) {
      return host.calls.filter((call) => call.command === name);
    },
  };
  window.__ORB_HOST__ = host;
  return host;
}

export function removeFakeHost() {
  delete window.__ORB_HOST__;
}
