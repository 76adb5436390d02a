// The registration sequence shared by the main page (automatic) and the manual form: fetch the
// device record, stop when the exam browser is missing, post the record, record the push.
import { invokeCommand } from './bridge';

export const REGISTRATION_PORT = 13579;
export const AUTOMATIC_PATH = '/api/umir/sys/register/Automatic';
export const MANUAL_PATH = '/api/umir/sys/register/Manual';

export type SystemInfo = Record<string, unknown>;

export type RegistrationOutcome =
  | { kind: 'registered' }
  | { kind: 'missing_app' }
  | { kind: 'failed'; error: unknown };

/** How long the registration request may take, preflight included, before it counts as failed. */
export const REQUEST_TIME_LIMIT_MS = 20_000;
export const TIME_LIMIT_TEXT = 'The registration server did not answer within 20 seconds.';
export const ADDRESS_TEXT =
  "Type only the server's name or IP address, such as 192.168.1.170, without http://, a port or a path.";

const HOST_LABEL = /^[a-z0-9_](?:[a-z0-9_-]{0,61}[a-z0-9_])?$/i;
// A label typed with letters of any script: the URL parser turns it into its ASCII form.
const TYPED_LABEL = /^[\p{L}\p{N}_](?:[\p{L}\p{M}\p{N}_-]*[\p{L}\p{M}\p{N}_])?$/u;
const IPV4_PART = /^(?:0|[1-9][0-9]{0,2})$/;
// A last label the URL parser would read as a number, turning the whole host into an IPv4 address.
const NUMERIC_LABEL = /^(?:[0-9]+|0x[0-9a-f]*)$/i;

function labelsOf(name: string): string[] {
  return (name.endsWith('.') ? name.slice(0, -1) : name).split('.');
}

function isHostText(text: string): boolean {
  if (text.startsWith('[')) {
    // An IPv6 address in brackets; the URL parser below checks its form.
    return text.endsWith(']') && /^[0-9a-f:.]*:[0-9a-f:.]*$/i.test(text.slice(1, -1));
  }
  const name = text.endsWith('.') ? text.slice(0, -1) : text;
  if (name === '' || name.length > 253) return false;
  const labels = name.split('.');
  if (labels.every((l) => /^[0-9]+$/.test(l))) {
    return labels.length === 4 && labels.every((l) => IPV4_PART.test(l) && Number(l) <= 255);
  }
  return labels.every((l) => HOST_LABEL.test(l)) && !NUMERIC_LABEL.test(labels[labels.length - 1]);
}

/**
 * A host name with letters outside ASCII, as typed, and the ASCII form the URL parser gave for it:
 * that form must be a host name (not an address the parser made of other digits) with the same labels.
 */
function isNonAsciiName(typed: string, ascii: string): boolean {
  const labels = labelsOf(typed);
  return labels.every((l) => TYPED_LABEL.test(l)) && isHostText(ascii) && !/^[0-9.]*$/.test(ascii)
    && labelsOf(ascii).length === labels.length;
}

/**
 * The registration server's host from what was typed or discovered: a host name, a dotted IPv4
 * address or a bracketed IPv6 address, with surrounding white space removed. Anything else (a
 * scheme, a port, a path, a query, a fragment, a user part) gives null. A host name with letters
 * outside ASCII gives its ASCII form.
 */
export function serverHost(typed: string): string | null {
  const text = typed.trim();
  const ascii = /^[\x00-\x7f]*$/.test(text);
  if (ascii && !isHostText(text)) return null;
  try {
    const url = new URL(`http://${text}`);
    const bare = url.username === '' && url.password === '' && url.port === '' && url.pathname === '/'
      && url.search === '' && url.hash === '';
    if (!bare || url.hostname === '') return null;
    return ascii || isNonAsciiName(text, url.hostname) ? url.hostname : null;
  } catch {
    return null;
  }
}

/** The registration URL on a checked host; throws when the host is not one. */
export function registrationUrl(host: string, path: string): string {
  const checked = serverHost(host);
  if (checked === null) throw new Error(`Not a server address: ${JSON.stringify(host)}`);
  const url = new URL(`http://${checked}`);
  url.port = String(REGISTRATION_PORT);
  url.pathname = path;
  return url.href;
}

/** The record as received, written out again as compact JSON in its own member order. */
export function registrationBody(record: SystemInfo): string {
  return JSON.stringify(record);
}

/** A loose comparison with false on purpose: 0 and "" count as missing, null and absent do not. */
export function isMissingApp(record: SystemInfo): boolean {
  // eslint-disable-next-line eqeqeq
  return (record.installed_app as unknown) == false;
}

export function isSuccessStatus(status: number): boolean {
  return status >= 200 && status <= 299;
}

/** The text the manual form shows for a failure: the error's message, else the value as text. */
export function failureText(error: unknown): string {
  if (error !== null && typeof error === 'object' && 'message' in error) {
    const message = (error as { message: unknown }).message;
    if (typeof message === 'string' && message !== '') return message;
  }
  return String(error);
}

export interface RegistrationOptions {
  /** The server found or typed, and the registration path on it. */
  host: string;
  path: string;
  /** Called with the response as soon as it arrives, before its status is judged. */
  onResponse?: (response: Response) => void;
}

/**
 * Posts the record to exactly this URL: a redirect is an error rather than a way to another host,
 * and a server that does not answer within the time limit ends the request.
 */
async function post(url: string, body: string): Promise<Response> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), REQUEST_TIME_LIMIT_MS);
  try {
    return await fetch(url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body,
      redirect: 'error',
      signal: controller.signal,
    });
  } catch (error) {
    throw controller.signal.aborted ? new Error(TIME_LIMIT_TEXT) : error;
  } finally {
    clearTimeout(timer);
  }
}

export async function runRegistration({ host, path, onResponse }: RegistrationOptions): Promise<RegistrationOutcome> {
  try {
    const url = registrationUrl(host, path);
    const record = await invokeCommand<SystemInfo>('get_system_info');
    console.log('System Info: ', record);
    if (isMissingApp(record)) return { kind: 'missing_app' };

    const response = await post(url, registrationBody(record));
    onResponse?.(response);
    if (!isSuccessStatus(response.status)) {
      console.log('Registration failed with status: ', response);
      throw new Error(`Registration failed with status: ${response.status}`);
    }

    try {
      await invokeCommand('set_pushed_to_store');
      console.log('System registered successfully');
    } catch (error) {
      // The server has the record: registering again would only post it twice.
      console.error('Registered with the server, but saving that on this workstation failed:', error);
    }
    return { kind: 'registered' };
  } catch (error) {
    return { kind: 'failed', error };
  }
}
