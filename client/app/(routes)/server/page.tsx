'use client';

import { useState, type FormEvent } from 'react';
import { useRouter } from 'next/navigation';
import { ADDRESS_TEXT, MANUAL_PATH, failureText, runRegistration, serverHost } from '@/lib/registration';
import MissingAppDialog from '@/components/MissingAppDialog';

function Spinner() {
  return (
    <svg className="mr-2 h-5 w-5 animate-spin text-white" viewBox="0 0 24 24" fill="none" aria-hidden="true">
      <circle className="opacity-25" cx="12" cy="12" r="10" stroke="currentColor" strokeWidth="4" />
      <path className="opacity-75" fill="currentColor" d="M4 12a8 8 0 018-8V0C5.373 0 0 5.373 0 12h4z" />
    </svg>
  );
}

export default function ServerPage() {
  const router = useRouter();
  const [serverUrl, setServerUrl] = useState('');
  const [busy, setBusy] = useState(false);
  const [dialogShown, setDialogShown] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [addressError, setAddressError] = useState<string | null>(null);

  const submit = async (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    setError(null);
    // Only a bare host is sent anywhere: nothing of what is typed may choose the port or the path.
    const host = serverHost(serverUrl);
    setAddressError(host === null ? ADDRESS_TEXT : null);
    if (host === null) return;
    setBusy(true);
    const outcome = await runRegistration({
      host,
      path: MANUAL_PATH,
      onResponse: (response) => console.log('Registration response: ', response),
    });
    if (outcome.kind === 'missing_app') {
      setDialogShown(true);
    } else if (outcome.kind === 'failed') {
      console.log('Error: ', outcome.error);
      setError(failureText(outcome.error));
    } else {
      router.push('/stats');
    }
    setBusy(false);
  };

  return (
    <main className="flex min-h-screen items-center justify-center bg-linear-to-br from-gray-100 to-gray-200 p-4">
      <form onSubmit={submit} className="w-full max-w-md rounded-lg bg-white p-8 shadow-lg">
        <h1 className="mb-4 text-2xl font-semibold text-black">Connect to Server</h1>
        <label htmlFor="serverUrl" className="mb-2 block text-sm font-medium text-black">
          Server URL
        </label>
        <input
          id="serverUrl"
          name="serverUrl"
          type="text"
          value={serverUrl}
          onChange={(e) => {
            setServerUrl(e.target.value);
            // A refused address stays marked until it is edited.
            setAddressError(null);
          }}
          placeholder="192.168.1.170"
          required
          aria-invalid={addressError !== null}
          aria-describedby={addressError !== null ? 'serverUrl-message' : undefined}
          className={`w-full rounded-md border px-4 py-2 text-black shadow-sm placeholder:text-black/50 ${
            // a refused address: the error colour, and the focus ring (kept) drawn outside the border
            addressError !== null ? 'border-red-600 outline-offset-2' : 'border-gray-300 focus:border-blue-500'
          }`}
        />
        {addressError && (
          <p id="serverUrl-message" className="mt-2 text-sm text-red-600">
            {addressError}
          </p>
        )}
        <button
          type="submit"
          disabled={busy}
          className="mt-4 flex w-full items-center justify-center rounded-md bg-blue-600 px-4 py-2 font-medium text-white transition hover:bg-blue-700"
        >
          {busy ? (
            <>
              <Spinner />
              Tunnelling ...
            </>
          ) : (
            'Submit'
          )}
        </button>
        {error && (
          <p data-testid="registration-error" className="mt-4 text-center text-sm text-gray-600">
            {error}
          </p>
        )}
      </form>
      <MissingAppDialog shown={dialogShown} onClose={() => setDialogShown(false)} buttonPlacement="panel" />
    </main>
  );
}
