// Display rules of the registration summary.

export const NOT_AVAILABLE = 'N/A';

/** Absent, or blank once surrounding white space is removed, shows "N/A"; else the trimmed text. */
export function infoRowValue(value: unknown): string {
  if (value === undefined || value === null) return NOT_AVAILABLE;
  const text = String(value).trim();
  return text === '' ? NOT_AVAILABLE : text;
}

/** The processor count as decimal text, or absent when there is none. */
export function coresValue(cores: unknown): string | undefined {
  return cores === undefined || cores === null ? undefined : String(cores);
}

/** A non-empty remote-session id is shown untrimmed; anything else is "Unmasked". */
export function rdpValue(rdpId: unknown): string {
  return typeof rdpId === 'string' && rdpId !== '' ? rdpId : 'Unmasked';
}

export function rdpBadge(isRdp: unknown): { word: 'REMOTE' | 'SECURE'; remote: boolean } {
  return isRdp === true ? { word: 'REMOTE', remote: true } : { word: 'SECURE', remote: false };
}

function part(value: unknown): string {
  return value === undefined || value === null ? '' : String(value);
}

export function footerLines(record: Record<string, unknown> | null): [string, string] {
  const r = record ?? {};
  return [`${part(r.os_name)} ${part(r.os_version)}`, `${part(r.os_arch)} Kernel`];
}
