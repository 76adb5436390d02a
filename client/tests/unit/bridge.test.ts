import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installPelmarkStandin } from '../support/standin.mjs';
import { invokeCommand, registerPageCallback } from '@/lib/bridge';
import { eventTarget, listenEvent } from '@/lib/events';

type Standin = ReturnType<typeof installPelmarkStandin>;
const g = globalThis as unknown as { window?: Record<string, unknown> };
const settle = () => new Promise((r) => setTimeout(r, 5));

function install(config: object = {}): Standin {
  g.window = {};
  return installPelmarkStandin(g.window, config);
}

afterEach(() => {
  delete g.window;
});

describe('invokeCommand', () => {
  it('sends an empty argument object and resolves with the reply', async () => {
    const standin = install();
    await expect(invokeCommand('start_search_for_server')).resolves.toBeNull();
    expect(standin.calls[0]).toMatchObject({ cmd: 'start_search_for_server', args: {} });
  });

  it('passes arguments and options through unchanged', async () => {
    const standin = install();
    await invokeCommand('get_system_info', { a: 1 }, { headers: { x: 'y' } }).catch(() => undefined);
    expect(standin.calls[0]).toMatchObject({ args: { a: 1 }, options: { headers: { x: 'y' } } });
  });

  it.each([
    ['an unknown command', 'set_server', {}, 'Command set_server not found'],
    ['an empty sender slot', 'start_search_for_server', { commands: { start_search_for_server: { reject: 'Server Sender not found in App State' } } }, 'Server Sender not found in App State'],
  ])('rejects with the back end text for %s', async (_name, cmd, config, text) => {
    install(config);
    await expect(invokeCommand(cmd, { url: '10.0.0.1' })).rejects.toBe(text);
  });

  it('rejects with a type error, never throws, when the page runs outside the application', async () => {
    g.window = {};
    let promise: Promise<unknown> | undefined;
    expect(() => {
      promise = invokeCommand('get_system_info');
    }).not.toThrow();
    await expect(promise).rejects.toBeInstanceOf(TypeError);
    await expect(listenEvent('dns::query', () => undefined)).rejects.toBeInstanceOf(TypeError);
  });
});

describe('registerPageCallback', () => {
  // What the flag does is checked against the real bridge script (tests/framework/bridge_events_test.js).
  it('hands the once flag to the bridge for each callback', () => {
    install();
    const seen: unknown[] = [];
    const pelmark = g.window!.__PELMARK__ as { transformCallback: unknown };
    const spy = vi.spyOn(pelmark as { transformCallback: (...a: unknown[]) => number }, 'transformCallback');
    registerPageCallback((p) => seen.push(p), true);
    registerPageCallback((p) => seen.push(p));
    expect(spy.mock.calls.map((c) => c[1])).toEqual([true, false]);
  });
});

describe('listenEvent / unlistenEvent', () => {
  it.each([
    ['no options', undefined, { kind: 'Any' }],
    ['a null target', { target: null }, { kind: 'Any' }],
    ['a label text', { target: 'main' }, { kind: 'AnyLabel', label: 'main' }],
    ['a target object', { target: { kind: 'Window', label: 'x' } }, { kind: 'Window', label: 'x' }],
  ])('target with %s', async (_name, options, target) => {
    expect(eventTarget(options as never)).toEqual(target);
    const standin = install();
    await listenEvent('dns::query', () => undefined, options as never);
    const call = standin.calls.find((c) => c.cmd === 'plugin:event|listen')!;
    expect(call.args).toMatchObject({ event: 'dns::query', target });
    expect(typeof (call.args as { handler: unknown }).handler).toBe('number');
  });

  it('delivers Failed as a text and Success as an object, to overlapping handler runs', async () => {
    const standin = install();
    const payloads: unknown[] = [];
    let running = 0;
    let overlap = 0;
    await listenEvent('dns::query', async ({ payload }) => {
      running += 1;
      overlap = Math.max(overlap, running);
      await settle();
      payloads.push(payload);
      running -= 1;
    });
    const success = { Success: { host: 'h.local.', ip_addr: '10.0.0.2', port: 13579 } };
    standin.emit('dns::query', success);
    standin.emit('dns::query', 'Failed');
    await settle();
    await settle();
    expect(payloads).toEqual([success, 'Failed']);
    expect(overlap).toBe(2);
  });

  it('after the yielded function is called the handler never runs again', async () => {
    const standin = install({ commands: { 'plugin:event|unlisten': { pending: true } } });
    const handler = vi.fn();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const unlisten = await listenEvent('dns::query', handler);
    void unlisten(); // the native unlisten never finishes here
    // the native side still delivers to the subscription; the page drops it
    (g.window!.__PELMARK__ as { dispatchEvent: (e: object, ids: number[]) => void }).dispatchEvent(
      { event: 'dns::query', payload: 'Failed' },
      [1],
    );
    standin.emit('dns::query', 'Failed');
    expect(handler).not.toHaveBeenCalled();
    expect(warn).toHaveBeenCalled();
    expect(standin.calls.at(-1)).toMatchObject({ cmd: 'plugin:event|unlisten', args: { event: 'dns::query', eventId: 1 } });
    warn.mockRestore();
  });

  it('a subscription made after an emission does not receive it', async () => {
    const standin = install();
    expect(standin.emit('dns::query', 'Failed')).toBe(0);
    const handler = vi.fn();
    await listenEvent('dns::query', handler);
    await settle();
    expect(handler).not.toHaveBeenCalled();
  });

  it('a refused listen rejects and yields no function', async () => {
    install({ commands: { 'plugin:event|listen': { reject: 'Command plugin:event|listen not allowed by ACL' } } });
    await expect(listenEvent('dns::query', () => undefined)).rejects.toBe(
      'Command plugin:event|listen not allowed by ACL',
    );
  });
});

beforeEach(() => {
  vi.restoreAllMocks();
});
