// The page side of the native bridge: every page command goes through invokeCommand, every
// native-callable page function through registerPageCallback. Both sit directly on the object
// the desktop framework injects into each page of the application.

export interface PelmarkPageInterface {
  invoke(cmd: string, args?: object, options?: unknown): Promise<unknown>;
  transformCallback(callback: (payload: unknown) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
  unregisterListener(event: string, eventId: number): void;
  dispatchEvent(event: { event: string; payload: unknown }, ids: number[]): void;
}

declare global {
  interface Window {
    __PELMARK__?: PelmarkPageInterface;
  }
}

function pageInterface(): PelmarkPageInterface {
  // Outside the application's web view there is no interface: reading a member of undefined
  // throws the type error that callers then see as a rejection.
  return (window as Window).__PELMARK__ as PelmarkPageInterface;
}

/** Calls a native command. Always returns a promise; nothing is caught here. */
export async function invokeCommand<T = unknown>(
  name: string,
  args: object = {},
  options?: unknown,
): Promise<T> {
  return (await pageInterface().invoke(name, args, options)) as T;
}

/** Registers a page function the native side can run; returns its identifier. */
export function registerPageCallback<P = unknown>(callback: (payload: P) => void, once = false): number {
  return pageInterface().transformCallback(callback as (payload: unknown) => void, once);
}

/** Removes a listener record on the page side, so later deliveries for it are dropped. */
export function unregisterPageListener(event: string, eventId: number): void {
  pageInterface().unregisterListener(event, eventId);
}
