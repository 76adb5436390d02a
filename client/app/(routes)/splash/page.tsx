'use client';

import { useEffect, useRef, useState } from 'react';
import { preload } from 'react-dom';
import { motion, useMotionValue } from 'motion/react';

const barTransition = { duration: 2, delay: 1, ease: 'easeInOut' as const };

// As an onUpdate handler it keeps motion from running the animation on the compositor (see below).
const paintedOnMainThread = () => {};

function Rule() {
  return <span className="h-px w-6 bg-slate-300" />;
}

export default function SplashPage() {
  preload('/logo.png', { as: 'image' });
  // The page counts as drawn from its first contentful paint on, which must be its card's first frame.
  // So the entering parts start at a true opacity of 0, given as motion values: motion would serve an
  // initial opacity of 0 as 0.001, which paint timing counts as painted content (the first frame of
  // white ground would be the first contentful paint). The card's entry runs on the main thread (an
  // onUpdate handler keeps motion from handing its opacity to the compositor): Chromium does not paint
  // a compositor-run opacity animation from 0 on the main thread before it ends, so its paint timing
  // would see the card only once it is fully shown.
  const cardOpacity = useMotionValue(0);
  const titleOpacity = useMotionValue(0);
  const creditOpacity = useMotionValue(0);
  const trackOpacity = useMotionValue(0);
  const logo = useRef<HTMLImageElement>(null);
  const [logoFailed, setLogoFailed] = useState(false);
  // The logo may have failed before the script took over the served document.
  useEffect(() => {
    const img = logo.current;
    if (img && img.complete && img.naturalWidth === 0) setLogoFailed(true);
  }, []);
  return (
    <main className="flex min-h-screen w-full cursor-default select-none flex-col items-center justify-center overflow-hidden bg-white">
      <div className="flex w-full max-w-sm flex-col items-center gap-12">
        <motion.div
          data-testid="logo-card"
          className="relative h-32 w-32 md:h-40 md:w-40"
          style={{ opacity: cardOpacity }}
          onUpdate={paintedOnMainThread}
          initial={{ scale: 0.8 }}
          animate={{ scale: 1, opacity: 1 }}
          transition={{ duration: 0.8, delay: 0.2, ease: [0.16, 1, 0.3, 1] }}
        >
          <div className="absolute inset-0 animate-pulse rounded-[2.5rem] bg-blue-50 opacity-40 blur-2xl" />
          <div className="relative flex items-center justify-center rounded-[2.5rem] border border-blue-50/50 bg-white p-6 shadow-2xl shadow-blue-100">
            {/* eslint-disable-next-line @next/next/no-img-element */}
            <img
              ref={logo}
              src="/logo.png"
              alt="Logo"
              width={160}
              height={160}
              decoding="async"
              className="object-contain"
              style={logoFailed ? undefined : { color: 'transparent' }}
              onError={() => setLogoFailed(true)}
            />
          </div>
        </motion.div>
        <div className="relative z-10 flex flex-col items-center gap-2">
          <motion.h1
            className="text-2xl font-black tracking-tight text-slate-800"
            style={{ opacity: titleOpacity }}
            initial={{ y: 20 }}
            animate={{ y: 0, opacity: 1 }}
            transition={{ duration: 0.6, delay: 0.6, ease: 'easeOut' }}
          >
            PELMARK
          </motion.h1>
          <motion.div
            data-testid="credit"
            className="mt-4 flex items-center gap-2"
            style={{ opacity: creditOpacity }}
            initial={{ y: 10 }}
            animate={{ y: 0, opacity: 0.5 }}
            transition={{ duration: 0.6, delay: 0.8, ease: 'easeOut' }}
          >
            <Rule />
            <p className="text-[10px] leading-normal font-bold tracking-[0.3em] text-slate-500 uppercase">
              powered by QUORVANTA
            </p>
            <Rule />
          </motion.div>
        </div>
        <motion.div
          data-testid="progress-track"
          className="mt-4 h-1 overflow-hidden rounded-full bg-slate-100"
          style={{ opacity: trackOpacity }}
          initial={{ width: 0 }}
          animate={{ width: '100%', opacity: 1 }}
          transition={barTransition}
        >
          <motion.div
            className="h-full w-full bg-blue-600"
            initial={{ x: '-100%' }}
            animate={{ x: 0 }}
            transition={barTransition}
          />
        </motion.div>
      </div>
    </main>
  );
}
