// The prerendered first views, the splash timeline, the summary page and the shared shell.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { calls, clientOut, launch, sampleRecord, shot } from '../support/browser.mjs';
import { decodePng } from '../support/png.mjs';

let env;
before(async () => {
  env = await launch();
});
after(async () => {
  await env?.close();
});

describe('first views before any script runs', () => {
  const routes = [
    ['/', 'Searching for Server, please wait ....', '[data-testid=view-searching]', 'translateY(20px)'],
    ['/splash', 'PELMARK', '[data-testid=logo-card]', 'scale(0.8)'],
    ['/server', 'Connect to Server', null, null],
    ['/stats', 'Running Diagnostic...', null, null],
    ['/404.html', 'This page could not be found.', null, null],
  ];
  for (const [route, text, animated, transform] of routes) {
    it(`${route} shows its first view`, async () => {
      const page = await env.page({ javaScriptEnabled: false });
      await page.goto(env.assets.origin + route);
      await page.getByText(text, { exact: true }).first().waitFor({ state: 'attached' });
      if (animated) {
        const style = await page.locator(animated).getAttribute('style');
        assert.ok(style.includes(transform), style);
        assert.match(style, /opacity:0(\.001)?;/);
      }
      await shot(page, `first-view-${route === '/' ? 'main' : route.slice(1).replace('.html', '')}`);
      await page.context().close();
    });
  }

  it('joining the inline payload scripts gives the route payload file', async () => {
    for (const route of ['index', 'splash', 'server', 'stats']) {
      const html = await readFile(join(clientOut, `${route}.html`), 'utf8');
      const payload = await readFile(join(clientOut, `${route}.txt`), 'utf8');
      const parts = [...html.matchAll(/<script>self\.__next_f\.push\(\[1,(".*?")\]\)<\/script>/g)].map((m) => JSON.parse(m[1]));
      assert.equal(parts.join(''), payload, route);
    }
  });

  it('document heads hold their elements in order; only /splash preloads the logo', async () => {
    for (const route of ['index', 'splash', 'server', 'stats']) {
      const html = await readFile(join(clientOut, `${route}.html`), 'utf8');
      const head = html.slice(html.indexOf('<head>'), html.indexOf('</head>'));
      const order = ['<meta charSet="utf-8"/>', '<meta name="viewport" content="width=device-width, initial-scale=1"/>',
        '<link rel="stylesheet"', '<link rel="preload" as="script" fetchPriority="low"', '<script src=', '<title>',
        '<meta name="description"', '<link rel="icon" href="/favicon.ico" type="image/x-icon" sizes="16x16"/>', 'noModule'];
      const at = order.map((s) => head.indexOf(s));
      assert.ok(at.every((v, i) => v >= 0 && (i === 0 || v > at[i - 1])), `${route}: ${at}`);
      const logo = head.indexOf('<link rel="preload" href="/logo.png" as="image"/>');
      if (route === 'splash') assert.ok(logo > at[1] && logo < at[2]);
      else assert.equal(logo, -1);
    }
    const notFound = await readFile(join(clientOut, '404.html'), 'utf8');
    assert.ok(notFound.includes('<meta name="robots" content="noindex"/>'));
    assert.ok(!notFound.includes('rel="icon"'));
  });
});

describe('splash', () => {
  for (const [width, height, box, img] of [[500, 400, 128, 78], [800, 600, 160, 110]]) {
    it(`settles at ${width}x${height}: box ${box}px, logo ${img}px wide, full bar, credit at half opacity`, async () => {
      const page = await env.page({ viewport: { width, height } });
      await page.goto(`${env.assets.origin}/splash`);
      await page.waitForFunction(() => document.querySelector('img').complete);
      // the timeline ends at 3.0 s; parts of it run on the compositor, outside any fake clock
      await page.waitForTimeout(3300);
      await page.waitForFunction(() => getComputedStyle(document.querySelector('[data-testid=credit]')).opacity === '0.5');
      const m = await page.evaluate(() => {
        const q = (s) => document.querySelector(s);
        return {
          box: q('[data-testid=logo-card]').getBoundingClientRect().width,
          img: q('img').getBoundingClientRect().width,
          imgH: q('img').getBoundingClientRect().height,
          track: q('[data-testid=progress-track]').getBoundingClientRect().width,
          column: q('[data-testid=progress-track]').parentElement.getBoundingClientRect().width,
          background: getComputedStyle(q('main')).backgroundColor,
        };
      });
      assert.equal(m.box, box);
      assert.equal(Math.round(m.img), img);
      assert.equal(Math.round(m.imgH), Math.round((img * 3) / 2));
      assert.equal(m.track, m.column);
      assert.equal(m.background, 'rgb(255, 255, 255)');
      assert.deepEqual(await calls(page), [], 'the splash calls no command');
      await shot(page, `splash-${width}`);
      await page.context().close();
    });
  }

  // The splash window's page counts as drawn from its first contentful paint on: that must be its card's
  // first frames, not a frame of its white ground (parts at a near-zero opacity count as painted) nor a
  // later part of the timeline (the title enters 0.4 s after the card).
  it('its first contentful paint is the logo card entering, before the title shows', async () => {
    const page = await env.page({ viewport: { width: 500, height: 400 } });
    // The card's and the title's opacity at every animation frame, counted in frames rather than
    // milliseconds: a busy machine draws few frames, far apart.
    await page.addInitScript(() => {
      const seen = (window.__seen = { frames: [] });
      const opacity = (selector) => {
        const el = document.querySelector(selector);
        return el ? Number(getComputedStyle(el).opacity) : 0;
      };
      const poll = () => {
        const frame = [performance.now(), opacity('[data-testid=logo-card]'), opacity('h1')];
        seen.frames.push(frame);
        if (frame[2] <= 0.01) requestAnimationFrame(poll);
        else seen.done = true;
      };
      requestAnimationFrame(poll);
      new PerformanceObserver((list) => {
        // The paint's own time, when the frame's rendering ended: the entry's start time is when the
        // frame reached the screen, which on a busy machine comes a few frames later.
        const entry = list.getEntriesByName('first-contentful-paint')[0];
        if (entry) seen.fcp = entry.paintTime;
      }).observe({ type: 'paint', buffered: true });
    });
    await page.goto(`${env.assets.origin}/splash`);
    const seen = await (await page.waitForFunction(() => 'fcp' in window.__seen && window.__seen.done &&
      window.__seen)).jsonValue();
    assert.equal(typeof seen.fcp, 'number', 'the paint entry tells when the frame was painted (paintTime)');
    const first = (test) => seen.frames.findIndex(test);
    const fcp = first(([t]) => t >= seen.fcp);  // the first frame run after the paint
    const card = first(([, c]) => c > 0);
    const title = first(([, , h]) => h > 0.01);
    const at = `first contentful paint at ${seen.fcp.toFixed(0)} ms (frame ${fcp}), the card's first opacity ` +
      `above 0 in frame ${card}, the title shown in frame ${title} of ${seen.frames.length}`;
    // A frame's callbacks run before it is painted, so the card painted at the first contentful paint
    // is seen at most one frame later; the white ground alone would come many frames before.
    assert.ok(fcp >= 0 && card >= 0 && card <= fcp + 1, `not before the card is painted: ${at}`);
    assert.ok(fcp < title, `before the title is shown: ${at}`);
    await page.context().close();
  });

  it('the title paints above the logo card and its shadow, dark in all its letters', async () => {
    const page = await env.page({ viewport: { width: 500, height: 400 } });
    await page.goto(`${env.assets.origin}/splash`);
    await page.waitForFunction(() => document.querySelector('img').complete);
    await page.waitForTimeout(3300);
    await page.waitForFunction(() => getComputedStyle(document.querySelector('h1')).opacity === '1');
    const png = decodePng(await page.screenshot({ clip: await page.locator('h1').boundingBox() }));
    // the darkest pixel of each third of the title, as a sum of its channels; slate-800 gives 131
    const darkest = [0, 1, 2].map((third) => {
      let min = 765;
      for (let y = 0; y < png.height; y++) {
        for (let x = Math.floor((third * png.width) / 3); x < Math.floor(((third + 1) * png.width) / 3); x++) {
          min = Math.min(min, png.pixel(x, y).reduce((a, b) => a + b));
        }
      }
      return min;
    });
    assert.ok(darkest.every((v) => v <= 150), `darkest pixels per third: ${darkest}`);
    await page.context().close();
  });

  for (const [when, delayMs] of [['before the script runs', 0], ['after the script took over', 1500]]) {
    it(`a logo that fails to load ${when} shows its text "Logo" in the document colour`, async () => {
      const page = await env.page({ viewport: { width: 500, height: 400 } });
      await page.route('**/logo.png', async (route) => {
        await new Promise((r) => setTimeout(r, delayMs));
        await route.abort();
      });
      await page.goto(`${env.assets.origin}/splash`);
      if (delayMs) await page.waitForFunction(() => window.next !== undefined);
      await page.waitForFunction(() => {
        const img = document.querySelector('img');
        return img.complete && getComputedStyle(img).color === 'rgb(23, 23, 23)';
      });
      assert.equal(await page.getAttribute('img', 'alt'), 'Logo');
      await page.waitForTimeout(1200);
      if (delayMs) await shot(page, 'splash-logo-missing');
      await page.context().close();
    });
  }

  it('logo.png is a 1024x1536 indexed PNG with per-entry transparency', async () => {
    const png = await readFile(join(clientOut, 'logo.png'));
    assert.equal(png.readUInt32BE(16), 1024);
    assert.equal(png.readUInt32BE(20), 1536);
    assert.equal(png[24], 8); // bit depth
    assert.equal(png[25], 3); // indexed colour
    assert.ok(png.includes(Buffer.from('tRNS')));
    const ico = await readFile(join(clientOut, 'favicon.ico'));
    assert.equal(ico.readUInt16LE(4), 4);
    const sizes = [0, 1, 2, 3].map((i) => ico[6 + i * 16] || 256);
    assert.deepEqual(sizes, [16, 32, 48, 256]);
  });
});

describe('summary page', () => {
  async function openStats(options = {}) {
    const page = await env.page(options);
    await page.goto(`${env.assets.origin}/stats`);
    await page.getByTestId('summary-card').waitFor();
    await page.waitForFunction(() => getComputedStyle(document.querySelector('[data-testid=summary-card]')).opacity === '1');
    return page;
  }
  const row = (page, label) => page.getByTestId(`row-${label}`).locator('p').nth(1).textContent();

  it('shows the record with trimmed values, the secure badge and the footer lines', async () => {
    const page = await openStats({
      standin: { systemInfo: { ...sampleRecord, computer_name: '  EXAM-ROOM-07 \n', serial_number: ' \t ', cpu_cores: 0 } },
    });
    assert.equal(await row(page, 'Computer Name'), 'EXAM-ROOM-07');
    assert.equal(await row(page, 'Serial Number'), 'N/A');
    assert.equal(await row(page, 'CPU Cores'), '0');
    assert.equal(await row(page, 'System ID'), sampleRecord.id);
    assert.equal(await page.getByTestId('rdp-value').textContent(), 'Unmasked');
    assert.equal(await page.getByTestId('rdp-badge').innerText(), 'SECURE');
    assert.equal(await page.getByTestId('os-line').textContent(), 'Windows 11 (22631)');
    assert.equal(await page.getByTestId('arch-line').innerText(), 'X86_64 KERNEL');
    const mono = await page.getByTestId('row-System ID').locator('p').nth(1).evaluate((el) => getComputedStyle(el).fontFamily);
    assert.match(mono, /^"Geist Mono"/);
    await page.evaluate(() => document.fonts.ready);
    assert.ok(await page.evaluate(() => document.fonts.check('13px "Geist Mono"')));
    const heading = await page.locator('h1').evaluate((el) => getComputedStyle(el).fontFamily);
    assert.equal(heading, 'Arial, Helvetica, sans-serif');
    await page.context().close();
  });

  it('a remote session shows the red REMOTE badge and a non-empty rdp_id untrimmed', async () => {
    const page = await openStats({ standin: { systemInfo: { ...sampleRecord, is_rdp: true, rdp_id: ' rdp-7 ' } } });
    assert.equal(await page.getByTestId('rdp-badge').innerText(), 'REMOTE');
    // red-500, as the engine reports it (lowered to lab() where it lacks oklch)
    const red = await page.getByTestId('rdp-badge').evaluate((el) => getComputedStyle(el).backgroundColor);
    assert.match(red, /^(oklch\(0\.637 0\.237 25\.331\)|lab\(55\.48\d* 75\.07)/);
    assert.equal(await page.getByTestId('rdp-value').textContent(), ' rdp-7 ');
    await page.context().close();
  });

  it('a rejected get_system_info ends in the loaded view without a record', async () => {
    const page = await openStats({ standin: { commands: { get_system_info: { reject: 'collector failed' } } } });
    for (const label of ['Computer Name', 'System ID', 'Serial Number', 'MAC Identifier', 'Processor', 'CPU Cores', 'Memory', 'Storage']) {
      assert.equal(await row(page, label), 'N/A', label);
    }
    assert.equal(await page.getByTestId('rdp-value').textContent(), 'Unmasked');
    assert.equal(await page.getByTestId('rdp-badge').innerText(), 'SECURE');
    assert.equal(await page.getByTestId('os-line').textContent(), ' ');
    assert.equal(await page.getByTestId('arch-line').innerText(), 'KERNEL');
    assert.ok(page.consoleLines.some((l) => l.startsWith('error: Failed to fetch system info:') && l.includes('collector failed')));
    await shot(page, 'stats-no-record');
    await page.context().close();
  });

  it('a get_system_info that never answers keeps the loading view', async () => {
    const page = await env.page({ standin: { commands: { get_system_info: { pending: true } } } });
    await page.goto(`${env.assets.origin}/stats`);
    await page.waitForFunction(() => window.__standin.commandNames().includes('get_system_info'));
    await page.getByText('Running Diagnostic...').waitFor();
    await shot(page, 'stats-loading');
    await page.context().close();
  });

  const layouts = [
    ['narrow', 767, 'column', 1, 'column'],
    ['wide', 768, 'row', 2, 'row'],
    ['wide', 1280, 'row', 2, 'row'],
  ];
  for (const [name, width, header, columns, footer] of layouts) {
    it(`${name} layout at ${width}px`, async () => {
      const page = await openStats({ viewport: { width, height: 900 } });
      const m = await page.evaluate(() => {
        const cs = (id) => getComputedStyle(document.querySelector(`[data-testid=${id}]`));
        return {
          header: cs('summary-header').flexDirection,
          columns: cs('summary-grid').gridTemplateColumns.split(' ').length,
          footer: cs('summary-footer').flexDirection,
        };
      });
      assert.deepEqual(m, { header, columns, footer });
      // CPU Cores and Memory share a row at every width
      const [a, b] = await Promise.all(['CPU Cores', 'Memory'].map((l) => page.getByTestId(`row-${l}`).boundingBox()));
      assert.equal(a.y, b.y);
      await shot(page, `stats-${name}-${width}`);
      await page.context().close();
    });
  }

  it('fits the 1000 x 800 main window without a scroll bar, in its wide layout', async () => {
    const page = await openStats({ viewport: { width: 1000, height: 800 } });
    const m = await page.evaluate(() => ({
      scroll: document.scrollingElement.scrollHeight,
      caption: document.querySelector('main > p').getBoundingClientRect().bottom,
      columns: getComputedStyle(document.querySelector('[data-testid=summary-grid]')).gridTemplateColumns.split(' ').length,
      header: getComputedStyle(document.querySelector('[data-testid=summary-header]')).flexDirection,
    }));
    assert.ok(m.scroll <= 800 && m.caption <= 800, JSON.stringify(m));
    assert.deepEqual([m.columns, m.header], [2, 'row']);
    await shot(page, 'stats-main-window');
    await page.context().close();
  });

  it('Confirm & Exit asks the program to end and stays on the summary', async () => {
    const page = await openStats();
    await page.getByRole('button', { name: 'Confirm & Exit' }).click();
    await page.waitForFunction(() => window.__standin.commandNames().includes('plugin:event|emit'));
    const emit = (await calls(page)).find((c) => c.cmd === 'plugin:event|emit');
    assert.deepEqual(emit.args, { event: 'app::exit', payload: null });
    await page.waitForTimeout(300);
    assert.ok(page.url().endsWith('/stats'));
    assert.ok(!page.consoleLines.some((l) => l.startsWith('error:')), page.consoleLines.join('\n'));
    await page.context().close();
  });
});

describe('shell', () => {
  it('under a dark preference the body colours switch but the pages keep their own', async () => {
    const page = await env.page();
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.goto(`${env.assets.origin}/server`);
    const m = await page.evaluate(() => ({
      body: getComputedStyle(document.body).backgroundColor,
      text: getComputedStyle(document.body).color,
      heading: getComputedStyle(document.querySelector('h1')).color,
    }));
    assert.deepEqual(m, { body: 'rgb(10, 10, 10)', text: 'rgb(237, 237, 237)', heading: 'rgb(0, 0, 0)' });
    await page.context().close();
  });

  // Windows draws the pages' Arial; here a face of Arial's metrics must stand in for it (Liberation Sans,
  // which fontconfig gives for Arial), or every heading and label is laid out wider than on Windows.
  const arialMetric = ['Arial', 'Liberation Sans', 'Arimo'];
  for (const [route, text] of [['/splash', 'PELMARK'], ['/', 'Searching for Server, please wait ....'],
    ['/server', 'Connect to Server'], ['/stats', 'Registration Success']]) {
    it(`${route} draws its text in faces of Arial's metrics or in its own web fonts`, async () => {
      const page = await env.page();
      await page.goto(env.assets.origin + route);
      await page.getByText(text, { exact: true }).first().waitFor();
      await page.evaluate(() => document.fonts.ready);
      const cdp = await page.context().newCDPSession(page);
      await cdp.send('DOM.enable');
      await cdp.send('CSS.enable');
      const { root } = await cdp.send('DOM.getDocument', { depth: -1 });
      const texts = [];
      const walk = (node) => {
        if (node.nodeType === 3 && node.nodeValue.trim()) texts.push(node);
        for (const child of node.children ?? []) walk(child);
      };
      walk(root);
      const drawn = [];
      for (const node of texts) {
        const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId: node.nodeId });
        for (const f of fonts) drawn.push({ text: node.nodeValue.trim(), face: f.familyName, own: f.isCustomFont });
      }
      assert.ok(drawn.some((d) => arialMetric.includes(d.face)), JSON.stringify(drawn));
      assert.deepEqual(drawn.filter((d) => !d.own && !arialMetric.includes(d.face)), []);
      await page.context().close();
    });
  }

  it('a whole-document load of an unknown path shows the main page', async () => {
    const page = await env.page();
    await page.goto(`${env.assets.origin}/nothing-here`);
    await page.getByText('Searching for Server, please wait ....').waitFor();
    await page.context().close();
  });
});
