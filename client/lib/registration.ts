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

export function automaticUrl(ipAddr: string, port: number): string {
  return `http://${ipAddr}:${port}${AUTOMATIC_PATH}`;
}

/** The typed text is used exactly as typed: no trimming and no check of its form. */
export function manualUrl(typed: string): string {
  return `http://${typed}:${REGISTRATION_PORT}${MANUAL_PATH}`;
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
  url: string;
  /** Called with the response as soon as it arrives, before its status is judged. */
  onResponse?: (response: Response) => void;
}

export async function runRegistration({ url, onResponse }: RegistrationOptions): Promise<RegistrationOutcome> {
  try {
    const record = await invokeCommand<SystemInfo>('get_system_info');
    console.log('System Info: ', record);
    if (isMissingApp(record)) return { kind: 'missing_app' };

    const response = await fetch(url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: registrationBody(record),
    });
    onResponse?.(response);
    if (!isSuccessStatus(response.status)) {
      console.log('Registration failed with status: ', response);
      throw new Error(`Registration failed with status: ${response.status}`);
    }

    await invokeCommand('set_pushed_to_store');
    console.log('System registered successfully');
    return { kind: 'registered' };
  } catch (error) {
    return { kind: 'failed', error };
  }
}
