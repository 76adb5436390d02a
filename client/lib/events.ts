// Subscriptions to native events, used by the main page.
import { invokeCommand, registerPageCallback, unregisterPageListener } from './bridge';

export type EventTarget =
  | { kind: 'Any' }
  | { kind: 'AnyLabel'; label: string }
  | Record<string, unknown>;

export interface NativeEvent<P = unknown> {
  event: string;
  payload: P;
  id: number;
}

export interface ListenOptions {
  target?: string | EventTarget | null;
}

/** The target a subscription is sent with: a label text, a target object, or every emission. */
export function eventTarget(options?: ListenOptions): EventTarget {
  const target = options?.target;
  if (typeof target === 'string') return { kind: 'AnyLabel', label: target };
  if (target !== null && target !== undefined) return target;
  return { kind: 'Any' };
}

/** Ends a subscription: first on the page, so nothing more is handled, then natively. */
export async function unlistenEvent(event: string, eventId: number): Promise<void> {
  unregisterPageListener(event, eventId);
  await invokeCommand('plugin:event|unlisten', { event, eventId });
}

/** Subscribes a handler; resolves with the function that ends the subscription. */
export async function listenEvent<P = unknown>(
  event: string,
  handler: (event: NativeEvent<P>) => void,
  options?: ListenOptions,
): Promise<() => Promise<void>> {
  const target = eventTarget(options);
  const handlerId = registerPageCallback(handler as (payload: unknown) => void, false);
  const eventId = await invokeCommand<number>('plugin:event|listen', { event, target, handler: handlerId });
  return () => unlistenEvent(event, eventId);
}
