// The main page in Chromium with the framework's history script, as the program's web views load it:
// the move to /stats after a registration adds no history entry, so going back cannot bring the
// search page, and its search and registration, to life again inside the document; a step the page
// adds by other means (a fragment) is not taken back either.
import { after, before, beforeEach, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { calls, emit, subscribed, useBrowserAndRegistrationServer } from '../support/browser.mjs';

const historyScript = await readFile(new URL('../../../framework/src/page/history.js', import.meta.url), 'utf8');
const shared = await useBrowserAndRegistrationServer({ before, after, beforeEach });
const env = new Proxy({}, { get: (_t, k) => shared.env[k] });
const reg = new Proxy({}, { get: (_t, k) => shared.reg[k] });

const found = () => ({ Success: { host: 'registration.local.', ip_addr: reg.host, port: 13579 } });
const posts = () => reg.requests.filter((r) => r.method === 'POST').length;
const searches = async (page) => (await calls(page)).filter((c) => c.cmd === 'start_search_for_server').length;

describe('history inside the program\'s pages', () => {
  it('the move to /stats replaces the entry of /: there is no entry of the search page to go back to', async () => {
    reg.reset({ status: 200 });
    const page = await env.page();
    await page.addInitScript(historyScript);
    await page.goto(`${env.assets.origin}/`);
    await subscribed(page);
    const entries = await page.evaluate(() => history.length);
    await emit(page, found());
    await page.waitForURL('**/stats');
    await page.getByText('Registration Success').waitFor();
    assert.equal(await page.evaluate(() => history.length), entries, 'no entry was added');
    assert.equal(posts(), 1);
    assert.equal(await searches(page), 1);

    // No entry left to go back to is the search page.
    const urls = await page.evaluate(() => navigation.entries().map((e) => e.url));
    assert.ok(!urls.includes(`${env.assets.origin}/`), `the entries are ${urls}`);
    assert.equal(posts(), 1, 'the record was posted once');
    await page.close();
  });

  it('a step back to a fragment of the same document is refused', async () => {
    const page = await env.page();
    await page.addInitScript(historyScript);
    await page.goto(`${env.assets.origin}/stats`);
    // The card comes only after the page is live: the router writes its own entry of the current URL
    // as the page comes to life, and a fragment added before that would be written over.
    await page.getByTestId('summary-card').waitFor();
    await page.evaluate(() => { location.hash = 'one'; });
    await page.evaluate(() => { window.__popped = 0; addEventListener('popstate', () => { window.__popped++; }); });
    // The refusal is the navigation's failure: back() answers with a rejected promise.
    const outcome = await page.evaluate(() => navigation.back().finished.then(() => 'went back', (e) => e.name));
    assert.equal(outcome, 'AbortError');
    assert.deepEqual(await page.evaluate(() => [location.hash, window.__popped]), ['#one', 0]);
    await page.close();
  });
});
