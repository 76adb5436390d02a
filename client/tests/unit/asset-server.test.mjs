import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { mkdtemp, mkdir, writeFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startAssetServer } from '../support/asset-server.mjs';

// The test server must answer like the application's asset protocol, or the page tests prove nothing.
let root;
let server;
beforeAll(async () => {
  root = await mkdtemp(join(tmpdir(), 'pelmark-assets-'));
  await writeFile(join(root, 'index.html'), '<!DOCTYPE html><p>home</p>');
  await writeFile(join(root, 'server.html'), '<!DOCTYPE html><p>server</p>');
  await writeFile(join(root, 'server.txt'), '0:{"payload":"server"}');
  await mkdir(join(root, 'docs'));
  await writeFile(join(root, 'docs', 'index.html'), '<!DOCTYPE html><p>docs</p>');
  await writeFile(join(root, 'logo.png'), Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]));
  await writeFile(join(root, 'pic.svg'), '<svg xmlns="http://www.w3.org/2000/svg"/>');
  server = await startAssetServer(root);
});
afterAll(async () => {
  await server.close();
  await rm(root, { recursive: true });
});

describe('asset lookup', () => {
  it.each([
    ['/', 'home', 'text/html'],
    ['/index.html', 'home', 'text/html'],
    ['/server', 'server', 'text/html'],
    ['/server/', 'server', 'text/html'],
    ['/server.html', 'server', 'text/html'],
    ['/server.txt', 'payload', 'text/plain'],
    ['/server.txt?_rsc=abc123', 'payload', 'text/plain'],
    ['/%73erver.txt', 'payload', 'text/plain'],
    ['/docs', 'docs', 'text/html'],
    ['/nothing-here', 'home', 'text/html'],
    ['/nothing-here.txt', 'home', 'text/html'],
    ['/../../etc/passwd', 'home', 'text/html'],
    ['/logo.png', 'PNG', 'image/png'],
    ['/pic.svg', '<svg', 'image/svg+xml'],
  ])('%s', async (path, contains, type) => {
    const res = await fetch(server.origin + path);
    expect(res.status).toBe(200);
    expect(res.headers.get('content-type')).toBe(type);
    expect(await res.text()).toContain(contains);
  });

  it('answers HEAD with headers only', async () => {
    const res = await fetch(`${server.origin}/server`, { method: 'HEAD' });
    expect([res.status, res.headers.get('content-type'), await res.text()]).toEqual([200, 'text/html', '']);
  });
});
