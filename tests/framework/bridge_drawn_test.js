// The page bridge's report that its document has been drawn, run in node against stand-ins of the
// document (load state, visibility, animation frames) and of the WebKit channel: the report comes two
// animation frames after the document has loaded or become visible, never for a hidden document, and
// once for each time it is drawn.
'use strict';
const fs = require('fs');
const assert = require('assert');

const sent = []; // command names the page called
const on = {}; // event name -> handlers, for window and document alike
const frames = []; // animation-frame callbacks waiting for the next frame
const listen = (type, fn) => (on[type] = on[type] || []).push(fn);
global.window = {
  webkit: { messageHandlers: { pelmark: { postMessage(text) {
    sent.push(JSON.parse(text).cmd);
    return new Promise(() => {});
  } } } },
  addEventListener: listen,
};
global.document = { readyState: 'loading', visibilityState: 'hidden', addEventListener: listen };
global.requestAnimationFrame = (fn) => frames.push(fn);
eval(fs.readFileSync(process.argv[2], 'utf8'));

const fire = (type) => (on[type] || []).forEach((fn) => fn());
// The engine draws one frame; a hidden document gets none.
function frame() {
  if (document.visibilityState !== 'visible') return;
  frames.splice(0).forEach((fn) => fn());
}
const tick = () => new Promise((r) => setImmediate(r));
const drawn = () => sent.filter((c) => c === '__page_drawn').length;

(async () => {
  const steps = [
    // [what happens, reports expected after it]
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
  ];
  for (const [what, expected, why] of steps) {
    if (what === 'load') {
      document.readyState = 'complete';
      fire('load');
    } else if (what === 'frame') {
      frame();
    } else {
      document.visibilityState = what;
      fire('visibilitychange');
    }
    await tick();
    assert.strictEqual(drawn(), expected, why);
  }
  console.log('ok');
})().catch((e) => { console.error(e); process.exit(1); });
