// The page bridge over the WebView2 wire, run in node against a stand-in of window.chrome.webview: a
// call goes out as a web message with its reply number, the answer comes back as a web message
// "<number> <1|0><json>", and event delivery behaves as on the WebKit channel.
'use strict';
const fs = require('fs');
const assert = require('assert');

const sent = []; // call objects the page posted
const listeners = [];
let failPost = null;
global.window = {
  chrome: { webview: {
    postMessage(text) {
      if (failPost) throw new Error(failPost);
      sent.push(JSON.parse(text));
    },
    addEventListener(type, fn) { if (type === 'message') listeners.push(fn); },
  } },
};
global.document = { addEventListener() {} };
global.window.addEventListener = () => {};
global.console.warn = () => {};
eval(fs.readFileSync(process.argv[2], 'utf8'));
const bridge = window.__PELMARK__;

// The native side answering: a web message to the page.
function answer(data) { for (const fn of listeners) fn({ data }); }
const tick = () => new Promise((r) => setImmediate(r));
async function settle(p) {
  let state = 'pending';
  p.then((v) => { state = { ok: v }; }, (e) => { state = { err: e }; });
  await tick();
  return state;
}

(async () => {
  // A call carries its reply number; the answer with that number settles it, in any order.
  const a = bridge.invoke('echo', { v: 1 });
  const b = bridge.invoke('fail');
  await tick();
  assert.strictEqual(sent.length, 2);
  assert.strictEqual(listeners.length, 1, 'one message listener for every call');
  assert.deepStrictEqual([sent[0].cmd, sent[0].payload], ['echo', { v: 1 }]);
  const [ra, rb] = [sent[0].__reply, sent[1].__reply];
  assert.ok(Number.isSafeInteger(ra) && Number.isSafeInteger(rb) && ra !== rb, `reply numbers ${ra} ${rb}`);
  answer(`${rb} 0` + JSON.stringify('a failure with "quotes"\nand a line break'));
  answer(`${ra} 1` + JSON.stringify({ v: 1, s: 'é ✓' }));
  assert.deepStrictEqual(await a, { v: 1, s: 'é ✓' });
  await assert.rejects(b, (e) => e === 'a failure with "quotes"\nand a line break');

  // Answers that are not for a waiting call change nothing: unknown or repeated numbers, other data.
  const c = bridge.invoke('drop');
  await tick();
  const rc = sent[2].__reply;
  answer(`${rc + 1} 1"other"`);
  answer(`${ra} 1"again"`);
  answer({ not: 'text' });
  answer(`${rc}1"no space"`);
  assert.strictEqual(await settle(c), 'pending', 'a call that is never answered stays pending');
  answer(`${rc} 1"late but right"`);
  assert.deepStrictEqual(await settle(c), { ok: 'late but right' });
  answer(`${rc} 1"twice"`); // a second answer to the same number finds no call

  // A refusal of the native side reads as the error text.
  const refused = bridge.invoke('echo', {});
  await tick();
  answer(`${sent[3].__reply} 0` + JSON.stringify("page calls are only taken from the application's own pages"));
  await assert.rejects(refused, (e) => e === "page calls are only taken from the application's own pages");

  // A channel that throws rejects the call with its message.
  failPost = 'channel closed';
  await assert.rejects(bridge.invoke('echo', {}), (e) => e === 'channel closed');
  failPost = null;

  // Events: one that arrives before the answer to the listen call still reaches the handler, and
  // nothing reaches it after its listener was removed on the page side.
  const seen = [];
  const handler = bridge.transformCallback((e) => seen.push(e.payload), false);
  const listening = bridge.invoke('plugin:event|listen', { event: 'dns::query', target: { kind: 'Any' }, handler });
  await tick();
  const listenCall = sent[sent.length - 1];
  assert.strictEqual(listenCall.cmd, 'plugin:event|listen');
  bridge.dispatchEvent({ event: 'dns::query', payload: 'Failed' }, [7], [handler]);
  assert.deepStrictEqual(seen, ['Failed']);
  answer(`${listenCall.__reply} 1` + JSON.stringify(7));
  assert.strictEqual(await listening, 7);
  bridge.dispatchEvent({ event: 'dns::query', payload: { Success: { port: 13579 } } }, [7], [handler]);
  assert.strictEqual(seen.length, 2);
  bridge.unregisterListener('dns::query', 7);
  bridge.dispatchEvent({ event: 'dns::query', payload: 'Failed' }, [7], [handler]);
  assert.strictEqual(seen.length, 2, 'no delivery after the page-side removal');
  console.log('ok');
})().catch((e) => { console.error(e); process.exit(1); });
