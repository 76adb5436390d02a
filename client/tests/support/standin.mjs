// A page-side stand-in of the framework's injected interface (window.__PELMARK__), for running the
// pages in a plain browser or in node. It behaves like the documented interface: commands answer
// asynchronously, callbacks get numeric ids, the listener registry drops deliveries for removed
// subscriptions with a console warning. `target.__standin` lets a test drive and inspect it.
//
// The function is self-contained so that its source can be sent to a browser as an init script.
export function installPelmarkStandin(target, config = {}) {
  const calls = [];
  const callbacks = new Map();
  const pageListeners = new Map(); // event -> [{ eventId, handlerId }]
  const nativeSubscriptions = new Map(); // eventId -> event
  let nextCallbackId = 1;
  let nextEventId = 1;

  const known = ['get_system_info', 'close_splashscreen', 'set_pushed_to_store', 'read_pushed_from_store',
    'start_search_for_server'];
  const defaults = {
    get_system_info: { resolve: config.systemInfo ?? null },
    close_splashscreen: { resolve: null },
    set_pushed_to_store: { resolve: null },
    read_pushed_from_store: { resolve: false },
    start_search_for_server: { resolve: null },
  };

  function answer(reply) {
    return new Promise((resolve, reject) => {
      if (reply.pending) return; // a command that never answers
      setTimeout(() => ('reject' in reply ? reject(reply.reject) : resolve(reply.resolve)), reply.delayMs ?? 0);
    });
  }

  function invoke(cmd, args = {}, options) {
    calls.push({ cmd, args: JSON.parse(JSON.stringify(args)), options, at: Date.now() });
    const override = (config.commands ?? {})[cmd];
    if (cmd === 'plugin:event|listen') {
      if (override) return answer(override);
      const eventId = nextEventId++;
      return answer({ resolve: eventId }).then((id) => {
        nativeSubscriptions.set(id, args.event);
        const list = pageListeners.get(args.event) ?? [];
        list.push({ eventId: id, handlerId: args.handler });
        pageListeners.set(args.event, list);
        return id;
      });
    }
    if (cmd === 'plugin:event|emit') {
      // the framework delivers a page's emit to the page subscriptions of that name (and to native listeners)
      if (override) return answer(override);
      const ids = [...nativeSubscriptions].filter(([, name]) => name === args.event).map(([id]) => id);
      dispatchEvent({ event: args.event, payload: args.payload ?? null }, ids);
      return answer({ resolve: null });
    }
    if (cmd === 'plugin:event|unlisten') {
      nativeSubscriptions.delete(args.eventId);
      return answer(override ?? { resolve: null });
    }
    if (override) return answer(override);
    if (known.includes(cmd)) return answer(defaults[cmd]);
    return answer({ reject: `Command ${cmd} not found` });
  }

  function transformCallback(callback, once = false) {
    const id = nextCallbackId++;
    callbacks.set(id, (payload) => {
      if (once) callbacks.delete(id);
      return callback(payload);
    });
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  function unregisterListener(event, eventId) {
    const list = pageListeners.get(event);
    if (!list) return;
    const index = list.findIndex((l) => l.eventId === eventId);
    if (index >= 0) {
      unregisterCallback(list[index].handlerId);
      list.splice(index, 1);
    }
  }

  function dispatchEvent(event, ids) {
    const list = pageListeners.get(event.event) ?? [];
    for (const id of ids) {
      const listener = list.find((l) => l.eventId === id);
      const callback = listener && callbacks.get(listener.handlerId);
      if (!callback) {
        console.warn(`[stand-in] event ${event.event} for removed listener ${id} dropped`);
        continue;
      }
      callback({ event: event.event, payload: event.payload, id });
    }
  }

  target.__PELMARK__ = { invoke, transformCallback, unregisterCallback, unregisterListener, dispatchEvent };
  target.__standin = {
    calls,
    /** Emits an event the way the native side does: to every subscription of that name. */
    emit(event, payload) {
      const ids = [...nativeSubscriptions].filter(([, name]) => name === event).map(([id]) => id);
      dispatchEvent({ event, payload }, ids);
      return ids.length;
    },
    subscriptions: () => nativeSubscriptions.size,
    commandNames: () => calls.map((c) => c.cmd),
  };
  return target.__standin;
}

/** The stand-in as a browser init script with its configuration. */
export function standinScript(config = {}) {
  return `(${installPelmarkStandin.toString()})(window, ${JSON.stringify(config)});`;
}
