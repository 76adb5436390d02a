'use client';

import { AnimatePresence, motion } from 'motion/react';
import { TriangleAlert } from 'lucide-react';

interface MissingAppDialogProps {
  shown: boolean;
  onClose: () => void;
  /** "text": the button closes the text block (main page); "panel": it is the panel's own item. */
  buttonPlacement: 'text' | 'panel';
}

const overlayTransition = { duration: 0.3, ease: [0.25, 0.1, 0.35, 1] as const };
const panelTransition = { duration: 0.3, ease: 'easeOut' as const };
const panelHidden = { opacity: 0, scale: 0.9, y: 20 };

/** The modal shown instead of posting when the exam browser is not installed. */
export default function MissingAppDialog({ shown, onClose, buttonPlacement }: MissingAppDialogProps) {
  const button = (
    <button
      type="button"
      onClick={onClose}
      className="mt-4 block w-full rounded-md bg-blue-600 px-4 py-2 font-medium text-white transition-colors hover:bg-blue-700"
    >
      Close
    </button>
  );
  return (
    <AnimatePresence>
      {shown && (
        <motion.div
          key="missing-app-overlay"
          data-testid="missing-app-dialog"
          className="fixed inset-0 z-50 flex items-center justify-center bg-black/60 backdrop-blur-sm"
          initial={{ opacity: 0 }}
          animate={{ opacity: 1 }}
          exit={{ opacity: 0 }}
          transition={overlayTransition}
        >
          <motion.div
            className="flex w-full max-w-md flex-col items-center gap-5 rounded-2xl bg-white p-8 text-center shadow-2xl"
            initial={panelHidden}
            animate={{ opacity: 1, scale: 1, y: 0 }}
            exit={panelHidden}
            transition={panelTransition}
          >
            <div className="h-16 w-16 shrink-0 rounded-full bg-yellow-100 p-3">
              <TriangleAlert className="h-10 w-10 text-yellow-500" />
            </div>
            <div className="space-y-2">
              <h2 className="text-xl font-bold text-gray-800">System does not have the required application !!</h2>
              <p className="text-gray-600">Please install the wexa browser and try again</p>
              {buttonPlacement === 'text' && button}
            </div>
            {buttonPlacement === 'panel' && button}
          </motion.div>
        </motion.div>
      )}
    </AnimatePresence>
  );
}
