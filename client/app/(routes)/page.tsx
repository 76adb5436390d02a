'use client';

import { useEffect, useRef, useState } from 'react';
import { useRouter } from 'next/navigation';
import { AnimatePresence, motion } from 'motion/react';
import { CircleCheckBig, CircleX, Loader } from 'lucide-react';
import { invokeCommand } from '@/lib/bridge';
import { listenEvent, type NativeEvent } from '@/lib/events';
import { decideDnsPayload } from '@/lib/dns';
import { AUTOMATIC_PATH, REGISTRATION_PORT, runRegistration } from '@/lib/registration';
import MissingAppDialog from '@/components/MissingAppDialog';

type Status = 'searching' | 'found' | 'not_found';

const SPLASH_DELAY_MS = 5000;
const FAILED_CONNECT_WAIT_MS = 6000;
const viewTransition = { duration: 0.5, ease: 'easeOut' as const };

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

function SearchView() {
  const router = useRouter();
  const [status, setStatus] = useState<Status>('searching');
  const [message, setMessage] = useState<string | null>(null);
  const [dialogShown, setDialogShown] = useState(false);
  const [turning, setTurning] = useState(false);
  const handlerRef = useRef<(event: NativeEvent) => Promise<void>>(null);

  // Every delivered event starts its own run; runs are neither queued nor deduplicated.
  handlerRef.current = async ({ payload }: NativeEvent) => {
    console.log('payload:', payload);
    const decision = decideDnsPayload(payload);
    switch (decision.kind) {
      case 'success': {
        const { ip_addr, port } = decision.server;
        try {
          if (port === REGISTRATION_PORT) {
            const outcome = await runRegistration({ host: ip_addr, path: AUTOMATIC_PATH });
            if (outcome.kind === 'missing_app') {
              setDialogShown(true);
              return;
            }
            if (outcome.kind === 'failed') {
              console.error('Registration error:', outcome.error);
              router.push('/server');
              return;
            }
            router.push('/stats');
          } else {
            await invokeCommand('set_server', { url: ip_addr });
          }
        } catch (error) {
          console.log('Error: ', error);
          router.push('/server');
        }
        setStatus('found');
        setMessage('Waiting for redirect ...');
        return;
      }
      case 'failed':
        setStatus('not_found');
        router.push('/server');
        return;
      case 'found_but_failed':
        setStatus('found');
        setMessage('Found Server but connection failed, redirecting ...');
        await sleep(FAILED_CONNECT_WAIT_MS);
        router.push('/server');
        return;
      default:
        setStatus('searching');
    }
  };

  useEffect(() => {
    setTurning(true);
    const subscription = listenEvent('dns::query', (event) => void handlerRef.current?.(event));
    subscription.catch((error) => console.error('Could not subscribe to dns::query:', error));
    return () => {
      subscription.then((unlisten) => void unlisten(), () => undefined);
    };
  }, []);

  const closeDialog = () => {
    router.push('/server');
    setDialogShown(false);
  };

  return (
    <main className="flex min-h-screen flex-col items-center justify-center bg-linear-to-br from-gray-50 to-white p-8 text-gray-900">
      <AnimatePresence mode="wait">
        {status === 'searching' && (
          <motion.div
            key="searching"
            data-testid="view-searching"
            className="flex flex-col items-center gap-6"
            initial={{ opacity: 0, y: 20 }}
            animate={{ opacity: 1, y: 0 }}
            exit={{ opacity: 0, y: -20 }}
            transition={viewTransition}
          >
            <div className={turning ? 'animate-[spin_1.5s_linear_infinite]' : undefined}>
              <Loader size={64} className="text-blue-500" />
            </div>
            <h1 className="text-2xl font-semibold tracking-wide text-gray-900">Searching for Server, please wait ....</h1>
          </motion.div>
        )}
        {status === 'found' && (
          <motion.div
            key="found"
            data-testid="view-found"
            className="flex flex-col items-center gap-6"
            initial={{ opacity: 0, scale: 0.8 }}
            animate={{ opacity: 1, scale: 1 }}
            transition={viewTransition}
          >
            <CircleCheckBig size={64} className="text-green-500" />
            <h1 className="text-2xl font-bold text-green-600">Server Discovered!</h1>
            <p className="text-gray-600">{message}</p>
          </motion.div>
        )}
        {status === 'not_found' && (
          <motion.div
            key="not_found"
            data-testid="view-not-found"
            className="flex flex-col items-center gap-6"
            initial={{ opacity: 0, scale: 0.8 }}
            animate={{ opacity: 1, scale: 1 }}
            exit={{ opacity: 0, scale: 0.8 }}
            transition={viewTransition}
          >
            <CircleX size={64} className="text-red-500" />
            <h1 className="text-2xl font-bold text-red-600">Server Not Found</h1>
            <p className="text-gray-600">Redirecting...</p>
          </motion.div>
        )}
      </AnimatePresence>
      <MissingAppDialog shown={dialogShown} onClose={closeDialog} buttonPlacement="text" />
    </main>
  );
}

export default function MainPage() {
  // Runs after SearchView's effect, so the subscription is requested before the search starts.
  useEffect(() => {
    invokeCommand('start_search_for_server').then(
      (answer) => {
        console.info('start_search_for_server answered:', answer);
        setTimeout(() => void invokeCommand('close_splashscreen').catch(() => undefined), SPLASH_DELAY_MS);
      },
      (error) => {
        console.error('start_search_for_server refused:', error);
        void invokeCommand('close_splashscreen').catch(() => undefined);
      },
    );
  }, []);

  return (
    <main>
      <SearchView />
    </main>
  );
}
