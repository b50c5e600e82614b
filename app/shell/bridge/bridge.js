// The page's bridge to the app, injected before any page script into the app's own origin only.
// The page reaches the app through window.__ORB_HOST__ alone; see app/BRIDGE.md.
(() => {
  'use strict';
  if (window.__ORB_HOST__) return;
  const channel = window.webkit && window.webkit.messageHandlers &&
                  window.webkit.messageHandlers.orbHost;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const parse = JSON.parse;

  let nextId = 1;
  const pending = new Map();    // id → {resolve, reject}
  const listeners = new Map();  // event → Set of handlers

  // The app calls this with one JSON text per reply or event, in the order it sent them.
  function deliver(text) {
    const message = parse(text);
    if (message.kind === 'reply') {
      const waiter = pending.get(message.id);
      if (!waiter) return;
      pending.delete(message.id);
      if (message.ok) waiter.resolve(message.value);
      else waiter.reject(message.error);
    } else if (message.kind === 'event') {
      const handlers = listeners.get(message.event);
      if (!handlers) return;
      for (const handler of [...handlers]) {
        try {
          handler(message.payload);
        } catch (error) {
          console.error(error);
        }
      }
    }
  }
  Object.defineProperty(window, '__orbDeliver', {value: deliver});

  function invoke(command, args = {}) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, {resolve, reject});
      try {
        post({id, command: String(command), args: args === undefined ? {} : args});
      } catch (error) {
        pending.delete(id);
        reject(String(error));
      }
    });
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('listen needs a function');
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    // Wrapped so that one handler listening twice gets two independent subscriptions.
    const entry = (payload) => handler(payload);
    listeners.get(name).add(entry);
    return Promise.resolve(() => {
      const handlers = listeners.get(name);
      if (handlers) handlers.delete(entry);
    });
  }

  function convertFileSrc(path) {
    return 'asset://localhost/' + encodeURIComponent(String(path));
  }

  Object.defineProperty(window, '__ORB_HOST__', {
    value: Object.freeze({desktop: true, invoke, listen, convertFileSrc}),
    enumerable: true,
  });
})();
