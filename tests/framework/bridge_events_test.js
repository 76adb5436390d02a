// The page bridge's event delivery, run in node against a stand-in of the web view's message channel:
// an event that arrives before the page has the answer to its listen call reaches the handler, nothing
// reaches a handler after its listener was removed on the page side, and a callback registered to run
// once runs once while the others keep running.
'use strict';
const fs = require('fs');
const assert = require('assert');

const pending = [];
global.window = {
  webkit: { messageHandlers: { pelmark: { postMessage(text) {
    return new Promise((resolve) => pending.push({ call: JSON.parse(text), resolve }));
  } } } },
  addEventListener() {},
};
global.document = { addEventListener() {} };
const warnings = [];
global.console.warn = (text) => warnings.push(text);
eval(fs.readFileSync(process.argv[2], 'utf8'));
const bridge = window.__PELMARK__;

(async () => {
  const seen = [];
  const handler = bridge.transformCallback((e) => seen.push(e.payload), false);
  const listening = bridge.invoke('plugin:event|listen', { event: 'dns::query', target: { kind: 'Any' }, handler });
  await new Promise((r) => setImmediate(r));
  assert.strictEqual(pending.length, 1, 'the listen call was sent');

  // The native side has made subscription 7 and emits before its answer reaches the page.
  bridge.dispatchEvent({ event: 'dns::query', payload: 'Failed' }, [7], [handler]);
  assert.deepStrictEqual(seen, ['Failed']);

  pending[0].resolve('1' + JSON.stringify(7));
  assert.strictEqual(await listening, 7);
  bridge.dispatchEvent({ event: 'dns::query', payload: { Success: { port: 13579 } } }, [7], [handler]);
  assert.strictEqual(seen.length, 2);

  bridge.unregisterListener('dns::query', 7);
  bridge.dispatchEvent({ event: 'dns::query', payload: 'Failed' }, [7], [handler]);
  assert.strictEqual(seen.length, 2, 'no delivery after the page-side removal');

  // Callbacks run by the native side: a once callback is gone after its first run, the others stay
  // until they are unregistered.
  const runs = { once: [], kept: [] };
  const once = bridge.transformCallback((e) => runs.once.push(e.payload), true);
  const kept = bridge.transformCallback((e) => runs.kept.push(e.payload), false);
  warnings.length = 0;
  for (const payload of ['first', 'second']) {
    bridge.dispatchEvent({ event: 'app::tick', payload }, [21, 22], [once, kept]);
  }
  assert.deepStrictEqual(runs.once, ['first'], 'the once callback ran exactly once');
  assert.deepStrictEqual(runs.kept, ['first', 'second'], 'the other callback ran each time');
  assert.deepStrictEqual(warnings, ['[pelmark] callback ' + once + ' is no longer registered']);
  bridge.unregisterCallback(kept);
  bridge.dispatchEvent({ event: 'app::tick', payload: 'third' }, [22], [kept]);
  assert.deepStrictEqual(runs.kept, ['first', 'second'], 'nothing runs an unregistered callback');
  console.log('ok');
})().catch((e) => { console.error(e); process.exit(1); });
