// The page side of the application bridge: window.__PELMARK__. Injected at document start into every
// document of the application's own origin.
(function () {
  'use strict';
  if (window.__PELMARK__) return;

  var HANDLER = 'pelmark';
  var DRAWN = '__page_drawn';
  var callbacks = new Map(); // id -> {fn, once}
  var nextCallback = 1;
  var listeners = Object.create(null); // event name -> Map(eventId -> callback id)
  var removed = Object.create(null); // event name -> Set(eventId) ended on the page side
  var held = []; // calls made before the channel is ready, in order
  var ready = false;
  var transport = null;
  // Numbers that pair a call with its answer; they start anywhere, so that a late answer meant for the
  // document this one replaced finds no call here.
  var nextReply = Math.floor(Math.random() * 1e9) * 1000 + 1;

  // The native channel: send(text) gives a promise of the answer, "1" or "0" then the JSON value.
  // WebKit answers a script message itself; WebView2 answers with a web message
  // "<reply number> <answer>".
  function channel() {
    if (transport) return transport;
    var w = window.webkit;
    var handler = w && w.messageHandlers && w.messageHandlers[HANDLER];
    if (handler) {
      transport = { send: function (text) { return handler.postMessage(text); } };
      return transport;
    }
    var webview = window.chrome && window.chrome.webview;
    if (webview) {
      var waiting = new Map(); // reply number -> resolve
      webview.addEventListener('message', function (e) {
        var data = e.data;
        if (typeof data !== 'string') return;
        var space = data.indexOf(' ');
        var id = Number(data.slice(0, space));
        var resolve = space > 0 && waiting.get(id);
        if (!resolve) return;
        waiting.delete(id);
        resolve(data.slice(space + 1));
      });
      transport = {
        send: function (text, id) {
          return new Promise(function (resolve) {
            waiting.set(id, resolve);
            try {
              webview.postMessage(text);
            } catch (e) {
              waiting.delete(id);
              throw e;
            }
          });
        },
      };
    }
    return transport;
  }

  function transformCallback(callback, once) {
    var id = nextCallback++;
    callbacks.set(id, { fn: callback, once: !!once });
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  function runCallback(id, payload) {
    var entry = callbacks.get(id);
    if (!entry) {
      console.warn('[pelmark] callback ' + id + ' is no longer registered');
      return;
    }
    if (entry.once) callbacks.delete(id);
    entry.fn(payload);
  }

  function post(call) {
    var reply;
    try {
      reply = channel().send(call.text, call.reply);
    } catch (e) {
      runCallback(call.error, String(e && e.message ? e.message : e));
      return;
    }
    reply.then(
      function (answer) {
        // No string: the native side dropped the call without an answer, so it stays pending.
        if (typeof answer !== 'string' || answer.length === 0) return;
        var value;
        try {
          value = JSON.parse(answer.slice(1));
        } catch (e) {
          value = answer.slice(1);
        }
        runCallback(answer.charAt(0) === '1' ? call.callback : call.error, value);
      },
      function (err) {
        runCallback(call.error, String(err && err.message ? err.message : err));
      }
    );
  }

  function flush() {
    if (ready || !channel()) return;
    ready = true;
    var calls = held;
    held = [];
    for (var i = 0; i < calls.length; i++) post(calls[i]);
  }

  function invoke(cmd, args, options) {
    return new Promise(function (resolve, reject) {
      if (typeof cmd !== 'string') throw new TypeError('command name must be a string');
      var payload = args === undefined ? {} : args;
      var ok, err;
      ok = transformCallback(function (value) {
        unregisterCallback(err);
        if (cmd === 'plugin:event|listen' && payload && typeof value === 'number') {
          var map = listeners[payload.event] || (listeners[payload.event] = new Map());
          map.set(value, payload.handler);
        }
        resolve(value);
      }, true);
      err = transformCallback(function (error) {
        unregisterCallback(ok);
        reject(error);
      }, true);
      var text;
      var reply = nextReply++;
      try {
        text = JSON.stringify({ cmd: cmd, callback: ok, error: err, payload: payload, options: options === undefined ? null : options, __reply: reply });
      } catch (e) {
        unregisterCallback(ok);
        unregisterCallback(err);
        throw e;
      }
      var call = { text: text, callback: ok, error: err, reply: reply };
      if (ready) post(call);
      else held.push(call);
    });
  }

  function unregisterListener(event, eventId) {
    var map = listeners[event];
    if (map) map.delete(eventId);
    (removed[event] || (removed[event] = new Set())).add(eventId);
  }

  // `handlers` (from the native side) names each subscription's callback, so an event that arrives
  // before the page has seen the answer to its listen call still reaches the handler.
  function dispatchEvent(event, ids, handlers) {
    var map = listeners[event.event];
    var gone = removed[event.event];
    for (var i = 0; i < ids.length; i++) {
      var id = ids[i];
      var handler = map && map.get(id);
      if (handler === undefined && handlers && !(gone && gone.has(id))) handler = handlers[i];
      if (handler === undefined) {
        console.warn('[pelmark] event ' + event.event + ' for listener ' + id + ' dropped: the listener was removed');
        continue;
      }
      try {
        runCallback(handler, { event: event.event, payload: event.payload, id: id });
      } catch (e) {
        console.error(e);
      }
    }
  }

  Object.defineProperty(window, '__PELMARK__', {
    value: Object.freeze({
      invoke: invoke,
      transformCallback: transformCallback,
      unregisterCallback: unregisterCallback,
      unregisterListener: unregisterListener,
      dispatchEvent: dispatchEvent,
    }),
    writable: false,
    configurable: false,
    enumerable: false,
  });

  // Tells the native side that the document's content is on screen: two animation frames after its
  // first contentful paint (a frame's callbacks run before it is drawn, so the second frame's run once
  // the first has been drawn), and again each time it becomes visible. A page's first frames may show
  // only its empty ground while its content enters by script: the report waits for the content. A
  // document that paints no content is taken to be drawn once it has been loaded and visible for
  // NO_CONTENT_MS, and at once where the engine has no paint timing. A hidden document gets no
  // animation frames.
  var NO_CONTENT_MS = 3000;
  var content = false; // its content has been painted, or is taken to be on screen
  var drawing = false;
  var noContent = 0;
  function reportDrawn() {
    if (drawing || !content || document.visibilityState !== 'visible') return;
    drawing = true;
    requestAnimationFrame(function () {
      requestAnimationFrame(function () {
        drawing = false;
        invoke(DRAWN).catch(function () {});
      });
    });
  }
  function contentShown() {
    if (content) return;
    content = true;
    clearTimeout(noContent);
    reportDrawn();
  }
  var paintTiming = false;
  try {
    var Observer = window.PerformanceObserver;
    var types = Observer && Observer.supportedEntryTypes;
    if (types && types.indexOf('paint') >= 0) {
      var paints = new Observer(function (list) {
        if (list.getEntriesByName('first-contentful-paint').length === 0) return;
        paints.disconnect();
        contentShown();
      });
      paints.observe({ type: 'paint', buffered: true });
      paintTiming = true;
    }
  } catch (e) {
    paintTiming = false;
  }
  // Starts (or stops) the time limit of a document that has painted no content yet.
  function limitNoContent() {
    clearTimeout(noContent);
    if (content || document.readyState !== 'complete' || document.visibilityState !== 'visible') return;
    if (paintTiming) noContent = setTimeout(contentShown, NO_CONTENT_MS);
    else contentShown();
  }
  window.addEventListener('load', limitNoContent);
  document.addEventListener('visibilitychange', function () {
    if (content) reportDrawn();
    else limitNoContent();
  });

  flush();
  if (!ready) {
    document.addEventListener('DOMContentLoaded', flush);
    window.addEventListener('load', flush);
  }
})();
