// The manual form in Chromium against a real registration server on loopback.
import { after, before, beforeEach, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, sampleRecord, shot, useBrowserAndRegistrationServer } from '../support/browser.mjs';

const shared = await useBrowserAndRegistrationServer({ before, after, beforeEach });
const env = new Proxy({}, { get: (_t, k) => shared.env[k] });
const reg = new Proxy({}, { get: (_t, k) => shared.reg[k] });

async function openForm(options = {}) {
  const page = await env.page(options);
  await page.goto(`${env.assets.origin}/server`);
  await page.waitForFunction(() => document.querySelector('#serverUrl') && window.next !== undefined);
  return page;
}
const submit = (page, text) => page.fill('#serverUrl', text).then(() => page.click('button[type=submit]'));
const errorText = (page) => page.locator('form p').textContent();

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
    ['an address with its own port', {}, () => `${reg.host}:8080`, "Failed to execute 'fetch'"],
    ['surrounding blanks', {}, () => ` ${reg.host} `, 'Failed'],
    ['nothing listening', {}, () => '127.0.0.1', 'Failed to fetch'],
  ];
  for (const [name, behaviour, typed, shown] of failures) {
    it(`shows the failure of ${name} under the button and stays`, async () => {
      reg.reset(behaviour);
      const page = await openForm();
      await submit(page, typed());
      await page.locator('form p').waitFor();
      assert.ok((await errorText(page)).includes(shown), await errorText(page));
      assert.equal(await page.locator('button[type=submit]').textContent(), 'Submit');
      assert.ok(!(await calls(page)).some((c) => c.cmd === 'set_pushed_to_store'));
      assert.ok(page.consoleLines.some((l) => l.startsWith('log: Error: ')));
      assert.ok(page.url().endsWith('/server'));
      if (name === 'a 500 answer') await shot(page, 'server-error');
      await page.close();
    });
  }

  it('shows a command rejection text unchanged; the next submit removes it first', async () => {
    const page = await openForm({ standin: { commands: { set_pushed_to_store: { reject: 'store.json: read-only file system' } } } });
    await submit(page, reg.host);
    await page.locator('form p').waitFor();
    assert.equal(await errorText(page), 'store.json: read-only file system');
    reg.reset({ hold: true });
    await page.click('button[type=submit]');
    await page.getByText('Tunnelling ...').waitFor();
    assert.equal(await page.locator('form p').count(), 0);
    reg.release();
    await page.close();
  });

  it('a rejected get_system_info shows its text', async () => {
    const page = await openForm({ standin: { commands: { get_system_info: { reject: 'collector failed' } } } });
    await submit(page, reg.host);
    await page.locator('form p').waitFor();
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
    assert.equal(await page.locator('form p').count(), 0);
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
