// Page "/" in Chromium: the search, the event handling, the automatic registration against a real
// registration server on loopback, the missing-application dialog and the splash timer.
import { after, before, beforeEach, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  calls, emit, postOnStoppedClock, sampleRecord, shot, subscribed, useBrowserAndRegistrationServer,
} from '../support/browser.mjs';

const shared = await useBrowserAndRegistrationServer({ before, after, beforeEach });
const env = new Proxy({}, { get: (_t, k) => shared.env[k] });
const reg = new Proxy({}, { get: (_t, k) => shared.reg[k] });
const elsewhere = new Proxy({}, { get: (_t, k) => shared.elsewhere[k] });

const found = () => ({ Success: { host: 'registration.local.', ip_addr: reg.host, port: 13579 } });

async function openMain(options = {}) {
  const page = await env.page(options);
  await page.goto(`${env.assets.origin}/`);
  await subscribed(page);
  return page;
}

describe('main page', () => {
  it('subscribes before it starts the search, then shows the turning loader', async () => {
    const page = await openMain();
    await page.getByText('Searching for Server, please wait ....').waitFor();
    await page.waitForFunction(() => window.__standin.commandNames().includes('start_search_for_server'));
    const names = (await calls(page)).map((c) => c.cmd);
    assert.ok(names.indexOf('plugin:event|listen') < names.indexOf('start_search_for_server'));
    const listen = (await calls(page)).find((c) => c.cmd === 'plugin:event|listen');
    assert.deepEqual(listen.args.target, { kind: 'Any' });
    assert.equal(listen.args.event, 'dns::query');
    const view = page.getByTestId('view-searching');
    await page.waitForFunction(() => getComputedStyle(document.querySelector('[data-testid=view-searching]')).opacity === '1');
    const spin = await view.locator('div').first().evaluate((el) => getComputedStyle(el).animationName);
    assert.equal(spin, 'spin');
    await shot(page, 'main-searching');
    await page.close();
  });

  for (const status of [200, 201, 204]) {
    it(`registers on a ${status} answer: preflight, exact body, push recorded, move to /stats`, async () => {
      reg.reset({ status, body: status === 204 ? '' : 'error text is ignored' });
      const page = await openMain();
      await page.evaluate(() => { window.__sameDocument = true; });
      await emit(page, found());
      await page.waitForURL('**/stats');
      await page.getByText('Registration Success').waitFor();
      assert.equal(await page.evaluate(() => window.__sameDocument), true, 'moved in the same document');
      assert.ok(env.assetLog.some((r) => r.url.startsWith('/stats.txt')), 'fetched the route payload');

      const [preflight, post] = reg.requests;
      assert.equal(preflight.method, 'OPTIONS');
      assert.equal(preflight.url, '/api/umir/sys/register/Automatic');
      assert.equal(preflight.headers['access-control-request-method'], 'POST');
      assert.equal(preflight.headers['access-control-request-headers'], 'content-type');
      assert.equal(preflight.headers.origin, env.assets.origin);
      assert.equal(post.method, 'POST');
      assert.equal(post.url, '/api/umir/sys/register/Automatic');
      assert.equal(post.headers['content-type'], 'application/json');
      assert.equal(post.headers.cookie, undefined);
      assert.equal(post.body, JSON.stringify(sampleRecord));
      assert.match(post.body, /"processor_id":"ProcessorId {7}\\r\\r\\nBFEBFBFF000906EA/);
      const names = (await calls(page)).map((c) => c.cmd);
      assert.ok(names.includes('set_pushed_to_store'));
      assert.ok(names.indexOf('set_pushed_to_store') < names.lastIndexOf('get_system_info'));
      await page.close();
    });
  }

  const failures = [
    ['a 404 answer', { status: 404 }, true],
    ['a 500 answer', { status: 500 }, true],
    ['an answer without access-control-allow-origin', { allowOrigin: false }, true],
    ['a refused preflight', { refusePreflight: true }, false],
  ];
  for (const [name, behaviour, postSent] of failures) {
    it(`fails on ${name}: error line, no push recorded, move to /server`, async () => {
      reg.reset(behaviour);
      const page = await openMain();
      await emit(page, found());
      await page.waitForURL('**/server');
      await page.getByRole('heading', { name: 'Connect to Server' }).waitFor();
      assert.equal(reg.requests.some((r) => r.method === 'POST'), postSent);
      const names = (await calls(page)).map((c) => c.cmd);
      assert.ok(!names.includes('set_pushed_to_store'));
      assert.ok(page.consoleLines.some((l) => l.startsWith('error: Registration error:')), page.consoleLines.join('\n'));
      if (behaviour.status) {
        assert.ok(page.consoleLines.some((l) => l.includes(`Registration failed with status: ${behaviour.status}`)));
      }
      await page.close();
    });
  }

  it('a failed save after the server took the record still moves to /stats, with the error in the console', async () => {
    const page = await openMain({ standin: { commands: { set_pushed_to_store: { reject: 'store.json: read-only file system' } } } });
    await emit(page, found());
    await page.waitForURL('**/stats');
    await page.getByText('Registration Success').waitFor();
    assert.equal(reg.requests.filter((r) => r.method === 'POST').length, 1);
    assert.ok(page.consoleLines.some((l) => l.startsWith('error: Registered with the server, but saving that on this workstation failed:')
      && l.includes('read-only')), page.consoleLines.join('\n'));
    assert.ok(!page.consoleLines.some((l) => l.includes('Registration error:')));
    await page.close();
  });

  it('a redirect is not followed: nothing reaches the other host, and the run fails', async () => {
    reg.reset({ redirect: `http://${elsewhere.host}:13579/api/umir/sys/register/Automatic` });
    const page = await openMain();
    await emit(page, found());
    await page.waitForURL('**/server');
    assert.equal(reg.requests.filter((r) => r.method === 'POST').length, 1);
    assert.deepEqual(elsewhere.requests, []);
    assert.ok(!(await calls(page)).some((c) => c.cmd === 'set_pushed_to_store'));
    assert.ok(page.consoleLines.some((l) => l.startsWith('error: Registration error:')));
    await page.close();
  });

  it('a server that never answers: after 20 s the run fails and the page moves to /server', async () => {
    reg.reset({ hold: true });
    const page = await env.page();
    await page.clock.install();
    await page.goto(`${env.assets.origin}/`);
    await subscribed(page);
    await postOnStoppedClock(page, () => emit(page, found()));
    while (!reg.requests.some((r) => r.method === 'POST')) await new Promise((r) => setTimeout(r, 20));
    await page.clock.runFor(19_000);
    assert.ok(page.url().endsWith('/'));
    await page.clock.runFor(1_100);
    await page.waitForURL('**/server');
    assert.ok(page.consoleLines.some((l) => l.startsWith('error: Registration error:')
      && l.includes('The registration server did not answer within 20 seconds.')), page.consoleLines.join('\n'));
    assert.ok(!(await calls(page)).some((c) => c.cmd === 'set_pushed_to_store'));
    reg.release();
    await page.close();
  });

  it('a rejected get_system_info is the failure path', async () => {
    const page = await openMain({ standin: { commands: { get_system_info: { reject: 'collector failed' } } } });
    await emit(page, found());
    await page.waitForURL('**/server');
    assert.equal(reg.requests.length, 0);
    await page.close();
  });

  it('shows the missing-application dialog over the turning loader; Close moves to /server', async () => {
    const page = await openMain({ standin: { systemInfo: { ...sampleRecord, installed_app: false } } });
    await emit(page, found());
    const dialog = page.getByTestId('missing-app-dialog');
    await dialog.getByText('System does not have the required application !!').waitFor();
    await dialog.getByText('Please install the wexa browser and try again').waitFor();
    await page.waitForTimeout(400); // entry animation
    await page.getByTestId('view-searching').waitFor();
    await shot(page, 'main-missing-app-dialog');
    assert.equal(reg.requests.length, 0);
    assert.ok(!(await calls(page)).some((c) => c.cmd === 'set_pushed_to_store'));
    assert.ok(page.url().endsWith('/'));
    // the button closes the text block, its margin collapsing with the paragraph's: a 1rem gap
    const gap = await dialog.evaluate((d) => {
      const p = d.querySelector('p').getBoundingClientRect();
      const b = d.querySelector('button').getBoundingClientRect();
      return b.top - p.bottom;
    });
    assert.equal(gap, 16);
    await dialog.getByRole('button', { name: 'Close' }).click();
    await page.waitForURL('**/server');
    await page.getByRole('heading', { name: 'Connect to Server' }).waitFor();
    await page.close();
  });

  it('a server on another port: refused set_server with its address, found view, move to /server', async () => {
    const page = await openMain();
    await emit(page, { Success: { host: 'x.local.', ip_addr: '10.9.8.7', port: 8080 } });
    await page.waitForURL('**/server');
    const setServer = (await calls(page)).find((c) => c.cmd === 'set_server');
    assert.deepEqual(setServer.args, { url: '10.9.8.7' });
    assert.ok(page.consoleLines.some((l) => l.includes('Error: ') && l.includes('Command set_server not found')));
    await page.close();
  });

  it('Failed: the not-found view, then the move to /server', async () => {
    const page = await openMain();
    // a slow move, so the view shows while the target route loads
    await page.route('**/server.txt*', async (route) => {
      await new Promise((r) => setTimeout(r, 1500));
      await route.continue();
    });
    await emit(page, 'Failed');
    await page.getByText('Server Not Found').waitFor();
    await shot(page, 'main-not-found');
    await page.waitForURL('**/server');
    await page.close();
  });

  it('FoundButFailedToConnect: the found view with its message for 6 s, then /server', async () => {
    const page = await env.page();
    await page.clock.install();
    await page.addInitScript(() => {
      const push = history.pushState;
      history.pushState = function (...args) {
        (window.__pushes ||= []).push({ at: Date.now(), url: String(args[2]) });
        return push.apply(this, args);
      };
    });
    await page.goto(`${env.assets.origin}/`);
    await subscribed(page);
    const sent = await page.evaluate(() => Date.now());
    await emit(page, 'FoundButFailedToConnect');
    await page.getByText('Found Server but connection failed, redirecting ...').waitFor();
    await page.getByText('Server Discovered!').waitFor();
    await page.clock.runFor(600);
    await shot(page, 'main-found');
    await page.clock.runFor(6000);
    await page.waitForURL('**/server');
    const [move] = await page.evaluate(() => window.__pushes);
    // measured on the page's own (test-driven) clock
    assert.ok(move.at - sent >= 6000, `moved after ${move.at - sent} ms`);
    await page.close();
  });

  for (const payload of ['InProgress', null, 'something', { Other: 1 }]) {
    it(`${JSON.stringify(payload)} returns the found view to searching`, async () => {
      const page = await openMain();
      await emit(page, 'FoundButFailedToConnect');
      await page.getByTestId('view-found').waitFor();
      await emit(page, payload);
      await page.getByTestId('view-searching').waitFor();
      assert.equal(await page.getByTestId('view-found').count(), 0);
      await page.close();
    });
  }

  it('closes the splash 5 s after the search answers, even after moving to /stats', async () => {
    const page = await env.page();
    await page.clock.install();
    await page.goto(`${env.assets.origin}/`);
    await subscribed(page);
    await page.waitForFunction(() => window.__standin.commandNames().includes('start_search_for_server'));
    await emit(page, found());
    await page.waitForURL('**/stats');
    await page.clock.runFor(5500);
    await page.waitForFunction(() => window.__standin.commandNames().includes('close_splashscreen'));
    const all = await page.evaluate(() => window.__standin.calls);
    const start = all.find((c) => c.cmd === 'start_search_for_server');
    const close = all.find((c) => c.cmd === 'close_splashscreen');
    // measured on the page's own (test-driven) clock
    assert.ok(close.at - start.at >= 5000, `closed after ${close.at - start.at} ms`);
    await page.close();
  });

  it('a refused search closes the splash at once and keeps searching', async () => {
    const page = await env.page({ standin: { commands: { start_search_for_server: { reject: 'Server Sender not found in App State' } } } });
    await page.clock.install();
    await page.goto(`${env.assets.origin}/`);
    await page.waitForFunction(() => window.__standin.commandNames().includes('close_splashscreen'));
    assert.ok(page.consoleLines.some((l) => l.startsWith('error:') && l.includes('Server Sender not found in App State')));
    await page.getByTestId('view-searching').waitFor();
    await page.close();
  });

  it('ends its subscription when it moves away', async () => {
    const page = await openMain();
    await emit(page, 'Failed');
    await page.waitForURL('**/server');
    await page.waitForFunction(() => window.__standin.commandNames().includes('plugin:event|unlisten'));
    assert.equal(await page.evaluate(() => window.__standin.subscriptions()), 0);
    await page.close();
  });
});
