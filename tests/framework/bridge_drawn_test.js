// The page bridge's report that its document's content is on screen, run in node against stand-ins of
// the document (load state, visibility, animation frames, paint timing, timers) and of the WebKit
// channel. Where the engine has paint timing the report comes two animation frames after the first
// contentful paint, not with the first frames of a page whose content enters later; a page that paints
// no content is reported once it has been loaded and visible for the time limit. Without paint timing
// the report comes two frames after the document has loaded or become visible. Never for a hidden
// document, and once for each time it is shown.
'use strict';
const fs = require('fs');
const vm = require('vm');
const assert = require('assert');

const source = fs.readFileSync(process.argv[2], 'utf8');

// One document with the bridge in it; `paintTiming`: whether its engine has paint timing.
function page(paintTiming) {
  const sent = []; // command names the page called
  const on = {}; // event name -> handlers, for window and document alike
  const frames = []; // animation-frame callbacks waiting for the next frame
  const timers = new Map(); // id -> {at, fn}
  let clock = 0;
  let nextTimer = 1;
  let observer = null;
  const listen = (type, fn) => (on[type] = on[type] || []).push(fn);
  const window = {
    webkit: { messageHandlers: { pelmark: { postMessage(text) {
      sent.push(JSON.parse(text).cmd);
      return new Promise(() => {});
    } } } },
    addEventListener: listen,
  };
  if (paintTiming) {
    window.PerformanceObserver = class {
      static supportedEntryTypes = ['mark', 'navigation', 'paint'];
      constructor(callback) { this.callback = callback; }
      observe(options) {
        assert.strictEqual(JSON.stringify(options), '{"type":"paint","buffered":true}');
        observer = this;
      }
      disconnect() { if (observer === this) observer = null; }
    };
  }
  const document = { readyState: 'loading', visibilityState: 'hidden', addEventListener: listen };
  vm.runInContext(source, vm.createContext({
    window,
    document,
    console,
    requestAnimationFrame: (fn) => frames.push(fn),
    setTimeout: (fn, ms) => { timers.set(nextTimer, { at: clock + ms, fn }); return nextTimer++; },
    clearTimeout: (id) => timers.delete(id),
  }));
  const fire = (type) => (on[type] || []).forEach((fn) => fn());
  return {
    drawn: () => sent.filter((c) => c === '__page_drawn').length,
    step(what) {
      const [kind, arg] = what.split(' ');
      if (kind === 'load') {
        document.readyState = 'complete';
        fire('load');
      } else if (kind === 'visible' || kind === 'hidden') {
        document.visibilityState = kind;
        fire('visibilitychange');
      } else if (kind === 'frame') {
        // The engine draws one frame; a hidden document gets none.
        if (document.visibilityState === 'visible') frames.splice(0).forEach((fn) => fn());
      } else if (kind === 'paint') {
        // A paint timing entry reaches the observer: `paint` the first contentful paint, `paint first-paint`
        // a paint of the page's ground only.
        const name = arg || 'first-contentful-paint';
        const entries = [{ name, entryType: 'paint', startTime: clock }];
        if (observer) observer.callback({ getEntries: () => entries, getEntriesByName: (n) => entries.filter((e) => e.name === n) });
      } else if (kind === 'wait') {
        clock += Number(arg);
        for (const [id, t] of [...timers].sort((a, b) => a[1].at - b[1].at)) {
          if (t.at > clock) continue;
          timers.delete(id);
          t.fn();
        }
      } else {
        throw new Error('no such step: ' + what);
      }
    },
  };
}

const tick = () => new Promise((r) => setImmediate(r));

// [case, engine with paint timing, steps: [what happens, reports expected after it, why]]
const cases = [
  ['content entering by script after the load (the splash)', true, [
    ['visible', 0, 'a document shown before it loads reports nothing'],
    ['load', 0, 'the load reports nothing by itself'],
    ['frame', 0, 'the first frame shows only the ground'],
    ['frame', 0, 'frames of a page without content yet report nothing'],
    ['paint first-paint', 0, 'a paint of the ground alone is no content'],
    ['frame', 0, 'still nothing of the content'],
    ['paint', 0, 'the first contentful paint reports nothing before a frame'],
    ['frame', 0, 'one frame is not enough: its callbacks run before it is drawn'],
    ['frame', 1, 'the second frame after the content reports it'],
    ['frame', 1, 'frames without a change report nothing more'],
    ['wait 5000', 1, 'the time limit has no part once the content was painted'],
    ['frame', 1, 'nothing more after the time limit'],
    ['hidden', 1, 'becoming hidden reports nothing'],
    ['visible', 1, 'shown again: nothing before the frames'],
    ['frame', 1, 'shown again: one frame'],
    ['frame', 2, 'shown again: reported after two frames, the content being painted already'],
  ]],
  ['a hidden page shown later (the main page at the hand-over)', true, [
    ['load', 0, 'a document that loads hidden reports nothing'],
    ['wait 5000', 0, 'the time limit does not run while the document is hidden'],
    ['frame', 0, 'a hidden document gets no frames'],
    ['visible', 0, 'becoming visible reports nothing before its content is painted'],
    ['frame', 0, 'the first frame after being shown'],
    ['paint', 0, 'its content painted'],
    ['visible', 0, 'a second visibility change while waiting starts no second wait'],
    ['frame', 0, 'one frame after the content'],
    ['frame', 1, 'two frames after the content'],
    ['frame', 1, 'only one report'],
  ]],
  ['content painted before the load', true, [
    ['visible', 0, 'shown before it loads'],
    ['paint', 0, 'its content painted while it still loads'],
    ['frame', 0, 'one frame after the content'],
    ['frame', 1, 'content on screen is reported without waiting for the load'],
    ['load', 1, 'the load reports nothing more'],
    ['frame', 1, 'no frame reports anything more'],
    ['frame', 1, 'nor the next one'],
  ]],
  ['a page that paints no content', true, [
    ['visible', 0, 'shown before it loads'],
    ['wait 5000', 0, 'the time limit counts from the load'],
    ['load', 0, 'loaded'],
    ['frame', 0, 'frames of the ground'],
    ['frame', 0, 'nothing within the time limit'],
    ['wait 2000', 0, 'loaded and visible for a part of the time limit'],
    ['hidden', 0, 'hidden before the limit'],
    ['wait 5000', 0, 'the limit stops while the document is hidden'],
    ['visible', 0, 'shown again: the limit starts again'],
    ['wait 2999', 0, 'not before the limit'],
    ['frame', 0, 'a frame before the limit reports nothing'],
    ['frame', 0, 'nor the next one'],
    ['wait 1', 0, 'at the limit, the frames are still to come'],
    ['frame', 0, 'one frame after the limit'],
    ['frame', 1, 'two frames after the limit: reported'],
    ['paint', 1, 'content painted after the limit reports nothing more'],
    ['frame', 1, 'no report for it'],
    ['frame', 1, 'nor after a second frame'],
  ]],
  ['an engine without paint timing', false, [
    ['load', 0, 'a document that loads hidden reports nothing'],
    ['frame', 0, 'a hidden document gets no frames'],
    ['visible', 0, 'becoming visible reports nothing before a frame'],
    ['frame', 0, 'one frame is not enough: its callbacks run before it is drawn'],
    ['visible', 0, 'a second visibility change while waiting starts no second wait'],
    ['frame', 1, 'the second frame reports the drawing'],
    ['frame', 1, 'frames without a change report nothing more'],
    ['hidden', 1, 'becoming hidden reports nothing'],
    ['visible', 1, 'shown again: nothing before the frames'],
    ['frame', 1, 'shown again: one frame'],
    ['frame', 2, 'shown again: reported after two frames'],
  ]],
];

(async () => {
  for (const [name, paintTiming, steps] of cases) {
    const p = page(paintTiming);
    for (const [what, expected, why] of steps) {
      p.step(what);
      await tick();
      assert.strictEqual(p.drawn(), expected, `${name}: after "${what}": ${why}`);
    }
  }
  console.log('ok');
})().catch((e) => { console.error(e); process.exit(1); });
