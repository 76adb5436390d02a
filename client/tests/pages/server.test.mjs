// The manual form in Chromium against a real registration server on loopback.
import { after, before, beforeEach, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  REGISTRATION_HOST_NAME, REGISTRATION_IDN_HOST_NAME, calls, postOnStoppedClock, sampleRecord, shot,
  useBrowserAndRegistrationServer,
} from '../support/browser.mjs';
import { decodePng } from '../support/png.mjs';

const shared = await useBrowserAndRegistrationServer({ before, after, beforeEach });
const env = new Proxy({}, { get: (_t, k) => shared.env[k] });
const reg = new Proxy({}, { get: (_t, k) => shared.reg[k] });
const elsewhere = new Proxy({}, { get: (_t, k) => shared.elsewhere[k] });
const ADDRESS_TEXT = "Type only the server's name or IP address, such as 192.168.1.170, without http://, a port or a path.";

async function openForm(options = {}) {
  const page = await env.page(options);
  await page.goto(`${env.assets.origin}/server`);
  await page.waitForFunction(() => document.querySelector('#serverUrl') && window.next !== undefined);
  return page;
}
const submit = (page, text) => page.fill('#serverUrl', text).then(() => page.click('button[type=submit]'));
const errorLine = (page) => page.getByTestId('registration-error');
const errorText = (page) => errorLine(page).textContent();
const addressMessage = (page) => page.locator('#serverUrl-message');

describe('manual registration form', () => {
  it('posts to the typed host on port 13579, shows busy while waiting, then moves to /stats', async () => {
    reg.reset({ hold: true });
    const page = await openForm();
    await shot(page, 'server-idle');
    await submit(page, reg.host);
    const button = page.locator('button[type=submit]');
    await page.getByText('Tunnelling ...').waitFor();
    assert.equal(await button.isDisabled(), true);
    await page.fill('#serverUrl', 'edited-while-busy'); // stays editable; the running attempt keeps its URL
    await shot(page, 'server-busy');
    while (!reg.requests.some((r) => r.method === 'POST')) await new Promise((r) => setTimeout(r, 20));
    reg.release();
    await page.waitForURL('**/stats');
    const post = reg.requests.find((r) => r.method === 'POST');
    assert.equal(post.url, '/api/umir/sys/register/Manual');
    assert.equal(post.body, JSON.stringify(sampleRecord));
    assert.ok(page.consoleLines.some((l) => l.startsWith('log: Registration response: ')));
    const names = (await calls(page)).map((c) => c.cmd);
    assert.ok(names.indexOf('set_pushed_to_store') > names.indexOf('get_system_info'));
    await page.close();
  });

  const failures = [
    ['a 500 answer', { status: 500 }, () => reg.host, 'Registration failed with status: 500'],
    ['a 404 answer', { status: 404 }, () => reg.host, 'Registration failed with status: 404'],
    ['an answer without access-control-allow-origin', { allowOrigin: false }, () => reg.host, 'Failed to fetch'],
    ['a refused preflight', { refusePreflight: true }, () => reg.host, 'Failed to fetch'],
    ['a redirect to another host', { redirect: 'elsewhere' }, () => reg.host, 'Failed to fetch'],
    ['nothing listening', {}, () => '127.0.0.1', 'Failed to fetch'],
  ];
  for (const [name, behaviour, typed, shown] of failures) {
    it(`shows the failure of ${name} under the button and stays`, async () => {
      const redirect = behaviour.redirect && `http://${elsewhere.host}:13579/api/umir/sys/register/Manual`;
      reg.reset({ ...behaviour, redirect });
      const page = await openForm();
      await submit(page, typed());
      await errorLine(page).waitFor();
      assert.ok((await errorText(page)).includes(shown), await errorText(page));
      assert.equal(await page.locator('button[type=submit]').textContent(), 'Submit');
      assert.ok(!(await calls(page)).some((c) => c.cmd === 'set_pushed_to_store'));
      assert.ok(page.consoleLines.some((l) => l.startsWith('log: Error: ')));
      assert.ok(page.url().endsWith('/server'));
      assert.equal(elsewhere.requests.length, 0, 'nothing reached another host');
      if (name === 'a 500 answer') await shot(page, 'server-error');
      await page.close();
    });
  }

  it('a command rejection shows its text unchanged; the next submit removes it first', async () => {
    const page = await openForm({ standin: { commands: { get_system_info: { reject: 'collector failed' } } } });
    await submit(page, reg.host);
    await errorLine(page).waitFor();
    assert.equal(await errorText(page), 'collector failed');
    assert.equal(reg.requests.length, 0);
    await page.evaluate(() => { window.__standin.calls.length = 0; });
    await page.evaluate(() => {
      // the next attempt waits on the collector, so its busy state can be seen
      const invoke = window.__PELMARK__.invoke;
      window.__PELMARK__.invoke = (cmd, ...rest) => (cmd === 'get_system_info' ? new Promise(() => {}) : invoke(cmd, ...rest));
    });
    await page.click('button[type=submit]');
    await page.getByText('Tunnelling ...').waitFor();
    assert.equal(await errorLine(page).count(), 0);
    await page.close();
  });

  it('a failed save after the server took the record still shows the summary', async () => {
    const page = await openForm({ standin: { commands: { set_pushed_to_store: { reject: 'store.json: read-only file system' } } } });
    await submit(page, reg.host);
    await page.waitForURL('**/stats');
    await page.getByText('Registration Success').waitFor();
    assert.equal(reg.requests.filter((r) => r.method === 'POST').length, 1);
    assert.ok(page.consoleLines.some((l) => l.startsWith('error: Registered with the server, but saving that on this workstation failed:')
      && l.includes('store.json: read-only file system')), page.consoleLines.join('\n'));
    await page.close();
  });

  it('a server that does not answer: after 20 s the attempt fails with a plain message', async () => {
    reg.reset({ hold: true });
    const page = await env.page();
    await page.clock.install();
    await page.goto(`${env.assets.origin}/server`);
    await page.waitForFunction(() => document.querySelector('#serverUrl') && window.next !== undefined);
    await postOnStoppedClock(page, () => submit(page, reg.host));
    while (!reg.requests.some((r) => r.method === 'POST')) await new Promise((r) => setTimeout(r, 20));
    await page.clock.runFor(19_000);
    assert.equal(await page.locator('button[type=submit]').textContent(), 'Tunnelling ...');
    await page.clock.runFor(1_100);
    await errorLine(page).waitFor();
    assert.equal(await errorText(page), 'The registration server did not answer within 20 seconds.');
    assert.equal(await page.locator('button[type=submit]').textContent(), 'Submit');
    assert.ok(!(await calls(page)).some((c) => c.cmd === 'set_pushed_to_store'));
    await shot(page, 'server-time-limit');
    reg.release();
    await page.close();
  });

  // {ip}: the server's address, {name}, {idn}: host names the browser resolves to it
  const addresses = [
    ['{ip}', true],
    [' \t{ip}  ', true],
    ['{name}', true],
    ['{idn}', true],
    ['{idn}:13579', false],
    ['{ip}/x?y#', false],
    ['{ip}/', false],
    ['{ip}:8080', false],
    ['{ip}:13579', false],
    ['http://{ip}', false],
    ['user@{ip}', false],
    ['   ', false],
    ['10.1.2', false],
  ];
  for (const [pattern, accepted] of addresses) {
    const typed = () => pattern.replace('{ip}', reg.host).replace('{name}', REGISTRATION_HOST_NAME)
      .replace('{idn}', REGISTRATION_IDN_HOST_NAME);
    it(`typed ${JSON.stringify(pattern)}: ${accepted ? 'posted to the server' : 'refused under the field, nothing sent'}`, async () => {
      const page = await openForm();
      await submit(page, typed());
      if (accepted) {
        await page.waitForURL('**/stats');
        const post = reg.requests.find((r) => r.method === 'POST');
        assert.equal(post.url, '/api/umir/sys/register/Manual');
        // a name outside ASCII goes out in its ASCII form
        assert.equal(post.headers.host, `${new URL(`http://${typed().trim()}`).hostname}:13579`);
      } else {
        await addressMessage(page).waitFor();
        assert.equal(await addressMessage(page).textContent(), ADDRESS_TEXT);
        // right under the field, above the button
        const [field, message, button] = await Promise.all(['#serverUrl', '#serverUrl-message', 'button[type=submit]']
          .map((s) => page.locator(s).boundingBox()));
        assert.ok(message.y >= field.y + field.height && message.y + message.height <= button.y);
        assert.equal(await page.getAttribute('#serverUrl', 'aria-invalid'), 'true');
        assert.equal(await page.locator('button[type=submit]').textContent(), 'Submit');
        assert.ok(!(await calls(page)).some((c) => c.cmd === 'get_system_info'));
        assert.equal(reg.requests.length, 0);
        if (typed().endsWith('/x?y#')) await shot(page, 'server-bad-address');
        // a good address afterwards takes the message away and registers
        await submit(page, reg.host);
        await page.waitForURL('**/stats');
        assert.equal(await addressMessage(page).count(), 0);
      }
      await page.close();
    });
  }

  it("a refused address: the field's border is the error colour, with the focus in it or not, until it is edited", async () => {
    const page = await openForm();
    // the colours down the middle of the field's top edge: border, and the focus ring where it is drawn
    const edge = async () => {
      const box = await page.locator('#serverUrl').boundingBox();
      const png = decodePng(await page.screenshot({ clip: box }));
      return [0, 1, 2, 3].map((y) => png.pixel(Math.floor(png.width / 2), y));
    };
    const near = (got, want) => got.every((v, i) => Math.abs(v - want[i]) <= 24);
    const shows = async (want) => (await edge()).some((p) => near(p, want));
    const RED_600 = [231, 0, 11], GRAY_300 = [209, 213, 220];
    const border = edge;
    assert.ok(await shows(GRAY_300), `idle border ${await border()}`);
    await page.fill('#serverUrl', `${reg.host}:8080`);
    await page.press('#serverUrl', 'Enter');
    await addressMessage(page).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'serverUrl');
    assert.ok(await shows(RED_600), `refused, focused: ${await border()}`);
    await shot(page, 'server-refused-address');
    await page.locator('h1').click();
    assert.ok(await shows(RED_600), `refused, not focused: ${await border()}`);
    await page.press('#serverUrl', 'End');
    await page.press('#serverUrl', 'Backspace');
    assert.equal(await page.getAttribute('#serverUrl', 'aria-invalid'), 'false');
    // the usual look again: the focus ring over the border
    assert.ok(!(await shows(RED_600)), `edited, focused: ${await border()}`);
    await page.locator('h1').click();
    assert.ok(await shows(GRAY_300) && !(await shows(RED_600)), `edited, not focused: ${await border()}`);
    assert.equal(reg.requests.length, 0);
    await page.close();
  });

  it('a rejected get_system_info shows its text', async () => {
    const page = await openForm({ standin: { commands: { get_system_info: { reject: 'collector failed' } } } });
    await submit(page, reg.host);
    await errorLine(page).waitFor();
    assert.equal(await errorText(page), 'collector failed');
    assert.equal(reg.requests.length, 0);
    await page.close();
  });

  it('an empty field is refused by the browser: no command, no busy state', async () => {
    const page = await openForm();
    await page.click('button[type=submit]');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'serverUrl');
    assert.ok(!(await calls(page)).some((c) => c.cmd === 'get_system_info'));
    assert.equal(await page.locator('button[type=submit]').textContent(), 'Submit');
    await page.close();
  });

  it('missing application: the dialog, nothing sent; Close keeps the typed text; submit again asks again', async () => {
    const page = await openForm({ standin: { systemInfo: { ...sampleRecord, installed_app: false } } });
    await submit(page, reg.host);
    const dialog = page.getByTestId('missing-app-dialog');
    await dialog.getByText('System does not have the required application !!').waitFor();
    await page.waitForTimeout(400);
    await shot(page, 'server-missing-app-dialog');
    // the button is the panel's own item: 1.25rem gap plus its 1rem margin below the text
    const gap = await dialog.evaluate((d) => d.querySelector('button').getBoundingClientRect().top - d.querySelector('p').getBoundingClientRect().bottom);
    assert.equal(gap, 36);
    assert.equal(reg.requests.length, 0);
    assert.equal(await errorLine(page).count(), 0);
    await dialog.getByRole('button', { name: 'Close' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await page.inputValue('#serverUrl'), reg.host);
    assert.ok(page.url().endsWith('/server'));
    await page.click('button[type=submit]');
    await dialog.waitFor();
    assert.equal((await calls(page)).filter((c) => c.cmd === 'get_system_info').length, 2);
    await page.close();
  });
});
