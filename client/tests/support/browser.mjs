// Debian's Chromium driven by playwright-core, with a fresh profile for every launch, serving the
// built package through the asset-protocol stand-in server.
import { mkdir } from 'node:fs/promises';
import { join, resolve } from 'node:path';
import { chromium } from 'playwright-core';
import { startAssetServer } from './asset-server.mjs';
import { standinScript } from './standin.mjs';

const here = new URL('.', import.meta.url).pathname;
export const clientOut = resolve(here, '../../out');
export const artifacts = resolve(here, '../../../artifacts/pages');

export const sampleRecord = {
  computer_name: 'EXAM-ROOM-07',
  mac_address: 'AA:BB:CC:DD:EE:0F',
  os_name: 'Windows',
  os_version: '11 (22631)',
  os_arch: 'x86_64',
  ram_size: '15.84 GB',
  hard_disk_size: '476.34 GB',
  cpu_cores: 8,
  processor_id: 'ProcessorId       \r\r\nBFEBFBFF000906EA  \r\r\n\r\r\n',
  processor_name: 'Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz',
  serial_number: 'PF2XK9QZ',
  id: '01890f3e-8c1b-7a4d-9f2e-3b5c6d7e8f90',
  is_rdp: false,
  rdp_id: null,
  installed_app: true,
  app_name: 'Wexa Browser',
};

/** hosts: host names the browser resolves to the given addresses, { name: address }. */
export async function launch({ hosts = {} } = {}) {
  // the resolver sees a name in its ASCII form
  const rules = Object.entries(hosts).map(([name, address]) => `MAP ${new URL(`http://${name}`).hostname} ${address}`);
  // playwright gives every launch a fresh temporary profile folder of its own
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run',
      ...(rules.length ? [`--host-resolver-rules=${rules.join(',')}`] : [])],
  });
  const assetLog = [];
  const assets = await startAssetServer(clientOut, { log: assetLog });
  await mkdir(artifacts, { recursive: true });
  return {
    browser,
    assets,
    assetLog,
    /** A fresh page with the stand-in configured; console lines are collected. */
    async page({ standin = {}, viewport = { width: 1000, height: 800 }, javaScriptEnabled = true } = {}) {
      const context = await browser.newContext({ viewport, javaScriptEnabled });
      const page = await context.newPage();
      await page.addInitScript(standinScript({ systemInfo: sampleRecord, ...standin }));
      page.consoleLines = [];
      page.on('console', (m) => page.consoleLines.push(`${m.type()}: ${m.text()}`));
      return page;
    },
    async close() {
      await browser.close();
      await assets.close();
    },
  };
}

export const shot = (page, name) => page.screenshot({ path: join(artifacts, `${name}.png`), fullPage: true });
export const calls = (page) => page.evaluate(() => window.__standin.calls.map((c) => ({ cmd: c.cmd, args: c.args })));
export const emit = (page, payload) => page.evaluate((p) => window.__standin.emit('dns::query', p), payload);

/**
 * Stops the page's clock (installed with page.clock.install()), runs `start`, and moves the clock 1 ms at a
 * time, as the page's own timers on the way need it (the bridge's answers), until the page has sent its
 * POST. A time limit of the request then counts on the page's clock from the request on, as the case moves
 * it, and not the seconds a busy machine takes to pass the request to the server and tell the case.
 */
export async function postOnStoppedClock(page, start) {
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 5_000));
  let sent = false;
  const seen = (request) => { if (request.method() === 'POST') sent = true; };
  page.on('request', seen);
  await start();
  while (!sent) {
    await page.clock.runFor(1);
    await new Promise((r) => setTimeout(r, 10));
  }
  page.off('request', seen);
}

/** Waits until the page has subscribed to dns::query (the listen has resolved). */
export const subscribed = (page) => page.waitForFunction(() => window.__standin.subscriptions() > 0);

/** A loopback address of its own for each test file, so port 13579 never clashes. */
export function loopbackHost() {
  const b = () => 2 + Math.floor(Math.random() * 250);
  return `127.${b()}.${b()}.${b()}`;
}

/** The host name under which the browser of useBrowserAndRegistrationServer finds the server. */
export const REGISTRATION_HOST_NAME = 'regserver.exam';
/** Another one, with letters outside ASCII (and outside Latin-1). */
export const REGISTRATION_IDN_HOST_NAME = 'prüfung-ŁÓDŹ.exam';

/**
 * Registers the hooks of a test file that needs the browser and a registration server on a
 * loopback address of its own, plus a second server ("elsewhere") that no registration should
 * reach; the returned object holds them once the file's tests run.
 */
export async function useBrowserAndRegistrationServer({ before, after, beforeEach }) {
  const { startRegistrationServer } = await import('./registration-server.mjs');
  const shared = { env: null, reg: null, elsewhere: null };
  before(async () => {
    shared.reg = await startRegistrationServer({ host: loopbackHost() });
    shared.elsewhere = await startRegistrationServer({ host: loopbackHost() });
    shared.env = await launch({
      hosts: { [REGISTRATION_HOST_NAME]: shared.reg.host, [REGISTRATION_IDN_HOST_NAME]: shared.reg.host },
    });
  });
  after(async () => {
    await shared.reg?.close();
    await shared.elsewhere?.close();
    await shared.env?.close();
  });
  beforeEach(() => {
    shared.reg.reset();
    shared.elsewhere.reset();
  });
  return shared;
}
