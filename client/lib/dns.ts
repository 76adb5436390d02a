// What the main page does with one "dns::query" payload.

export interface ServerDNS {
  host: string;
  ip_addr: string;
  port: number;
}

export type DnsDecision =
  | { kind: 'success'; server: ServerDNS }
  | { kind: 'failed' }
  | { kind: 'found_but_failed' }
  | { kind: 'searching' };

export function decideDnsPayload(payload: unknown): DnsDecision {
  if (typeof payload === 'object' && payload !== null && 'Success' in payload) {
    return { kind: 'success', server: (payload as { Success: ServerDNS }).Success };
  }
  if (payload === 'Failed') return { kind: 'failed' };
  if (payload === 'FoundButFailedToConnect') return { kind: 'found_but_failed' };
  return { kind: 'searching' };
}
